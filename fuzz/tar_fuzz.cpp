// The tar service on arbitrary archives. Besides memory errors it checks that an unpack stays
// inside its target folder (nothing appears beside it, no link inside it) and that a refused
// or malformed archive leaves the target unmade.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/fuzz_unit.h"
#include "platform/kernel/kernel_archive.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string dir = fuzzUnit() + "/fuzz_tar";
    static const std::string archive = dir + "/in.tar";
    static const std::string target = dir + "/out/t";
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir + "/out", ec);
    {
        std::ofstream f(archive, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    std::string err;
    const KernelTarResult r = kernelTarUnpack(archive, target, &err);
    if (r != KTAR_OK && r != KTAR_WRITE && fs::exists(target, ec)) {
        abort();  // refused or malformed, yet something was written
    }
    // The only entry beside the target is the target itself.
    for (const auto& e : fs::directory_iterator(dir + "/out")) {
        if (e.path() != target) {
            abort();
        }
    }
    if (fs::exists(target, ec)) {
        for (auto it = fs::recursive_directory_iterator(target, ec);
             it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (ec || it->is_symlink()) {
                abort();
            }
        }
    }
    fs::remove_all(dir, ec);
    fuzzDrainLog();
    return 0;
}
