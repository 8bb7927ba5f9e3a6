// Shell requests and command lines. The first byte chooses: even, the rest is a command line as
// an operator types it (split, built into a request for its registered token, parsed and run by
// the shell's request parser); odd, the rest is a raw request as it arrives on the shell queue,
// its function word replaced by the token of a registered command that the next byte chooses.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "frame/appl_param.h"
#include "frame/vqs_shell.h"
#include "fuzz/fuzz_unit.h"
#include "platform/kernel/kernel_shell.h"

namespace {

// One variable, "x", for setvar and getvar.
double x = 1.0;

int getValue(const char* name, double* v) {
    const bool known = std::strcmp(name, "x") == 0;
    if (known) {
        *v = x;
    }
    return known ? 1 : 0;
}
int writeValue(const char* name, double v) {
    if (std::strcmp(name, "x") != 0) {
        return 0;
    }
    x = v;
    return 1;
}
void nothing() {}
void nothingInt(int) {}

int cmdEcho(int argc, char** argv) {
    for (int i = 0; i < argc; ++i) {
        rtp_printf("%s%s", i > 0 ? "|" : "", argv[i]);
    }
    return argc;
}

// Commands the fuzzer may run; "reset_rvt" ends the process and is left out.
const char* const kCommands[] = {"echo", "meas", "setvar", "getvar"};

unsigned app() {
    static const unsigned a = [] {
        fuzzUnit();
        VqsShellPeers p;
        p.meas_app_remotestart = nothing;
        p.meas_app_remotestop = nothingInt;
        p.meas_app_print_measstate = nothing;
        p.meas_app_remoteinit = nothing;
        p.meas_app_remotedestroy = nothingInt;
        p.gw_print_pidstate = nothing;
        p.meas_app_print_errorPIDS = nothing;
        p.variables_getValue = getValue;
        p.variables_write = writeValue;
        p.startPostrun = nothing;
        vqs_shell_setPeers(p);
        vqs_shellSetExitHook(nothingInt);
        vqs_shellAddCommand("echo", cmdEcho);
        VqsShell_AddCommonCmd();
        return RtpManUsr_getIndex();
    }();
    return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const unsigned a = app();
    if (size < 1) {
        return 0;
    }
    std::vector<uint8_t> request(VQS_SHELL_MSG_MAX + 1);
    size_t length = 0;
    if ((data[0] & 1) == 0) {
        const std::string line(reinterpret_cast<const char*>(data + 1), size - 1);
        const std::vector<std::string> args = kernelShellSplitLine(line.c_str());
        if (args.empty() || args[0] == "reset_rvt") {
            return 0;
        }
        const uint32_t token = kernelShellToken(a, args[0].c_str());
        if (token == 0) {
            return 0;
        }
        std::vector<const char*> argv;
        for (const std::string& s : args) {
            argv.push_back(s.c_str());
        }
        length = kernelShellBuildRequest(token, static_cast<int>(argv.size()), argv.data(),
                                         request.data(), VQS_SHELL_MSG_MAX);
        if (length == 0) {
            return 0;
        }
    } else {
        if (size < 2) {
            return 0;
        }
        const uint32_t token =
            kernelShellToken(a, kCommands[data[1] % (sizeof kCommands / sizeof kCommands[0])]);
        length = std::min(size - 2, request.size());
        std::memcpy(request.data(), data + 2, length);
        if (length >= 4) {
            std::memcpy(request.data(), &token, 4);
        }
    }
    vqsParse_rtp(request.data(), length);
    fuzzDrainLog();
    return 0;
}
