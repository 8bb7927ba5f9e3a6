// Replays corpus files through a fuzz target, as an ordinary test: what fuzzing found keeps
// being checked by every build, with whatever sanitizers that build has.
//   <name>_replay [--skip=<file name>]... <file or folder>...
// Each file runs in a process of its own, so that an input finds the state it was found in (a
// fresh process) whatever ran before it, with a unit root of its own (FUZZ_UNIT_ROOT) whose named
// objects and folder are removed after it, also when the input crashed. Files named by --skip
// are left out. The replay fails when any input ends its process other than normally.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "platform/kernel/unit_root.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    std::set<std::string> skip;
    std::vector<fs::path> files;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--skip=", 0) == 0) {
            skip.insert(arg.substr(7));
            continue;
        }
        std::error_code ec;
        if (fs::is_directory(arg, ec)) {
            std::vector<fs::path> in;
            for (const auto& e : fs::directory_iterator(arg)) {
                if (e.is_regular_file()) {
                    in.push_back(e.path());
                }
            }
            std::sort(in.begin(), in.end());
            files.insert(files.end(), in.begin(), in.end());
        } else if (fs::is_regular_file(arg, ec)) {
            files.emplace_back(arg);
        } else {
            std::fprintf(stderr, "replay: no corpus at %s\n", arg.c_str());
            return 2;
        }
    }
    char tmpl[] = "/tmp/dl_replay_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        std::perror("replay: mkdtemp");
        return 2;
    }
    const std::string root = std::string(tmpl) + "/unit";
    setenv("FUZZ_UNIT_ROOT", root.c_str(), 1);
    int run = 0, failed = 0;
    for (const fs::path& f : files) {
        if (skip.count(f.filename().string()) != 0) {
            std::fprintf(stderr, "replay: skipped %s\n", f.c_str());
            continue;
        }
        std::fflush(nullptr);
        const pid_t child = fork();
        if (child < 0) {
            std::perror("replay: fork");
            return 2;
        }
        if (child == 0) {
            std::ifstream in(f, std::ios::binary);
            std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), {});
            std::fprintf(stderr, "replay: %s (%zu bytes)\n", f.c_str(), data.size());
            // An empty vector has no data pointer; libFuzzer never passes null either.
            static const uint8_t none = 0;
            LLVMFuzzerTestOneInput(data.empty() ? &none : data.data(), data.size());
            std::exit(0);
        }
        int status = 0;
        waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "replay: FAILED %s (status 0x%x)\n", f.c_str(), status);
            ++failed;
        }
        std::error_code ec;
        if (fs::exists(root, ec)) {
            unitRootCleanup(root);
            fs::remove_all(root, ec);
        }
        ++run;
    }
    std::error_code ec;
    fs::remove_all(tmpl, ec);
    std::fprintf(stderr, "replay: %d inputs, %d failed\n", run, failed);
    return run > 0 && failed == 0 ? 0 : 1;
}
