// Shell registration 2690/2691: the kernel's table of registered commands. Each registration gets
// a 32-bit token, which the shell's requests carry instead of the function address.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

inline constexpr unsigned KERNEL_SHELL_MAX = 256;

struct KernelShellCommand {
    unsigned app;
    std::string name;
    uintptr_t function;
    uint32_t token;
};

std::vector<KernelShellCommand> kernelShellCommands();
uint32_t kernelShellToken(unsigned app, const char* name);  // 0 when not registered
uintptr_t kernelShellFunction(uint32_t token);              // 0 when unknown
void kernelShellReset();

// ---- Front end: how an operator reaches a process's shell --------------------------------
// A request is built as the process's shell task expects it on "/queue/VqsShell_<app>": the
// command's token, argc, the argument addresses as the kernel knows them, the texts. The reply
// (i32 result, captured text, NUL) comes back on "/queue/VqsShell_<app>_reply".
inline constexpr size_t KERNEL_SHELL_MSG_MAX = 4096;
inline constexpr int KERNEL_SHELL_TIMEOUT_TICKS = 10000;

// The arguments of a command line split at blanks ("..." keeps blanks inside one argument).
std::vector<std::string> kernelShellSplitLine(const char* line);
// Builds a request for a registered token into buf; its length, 0 when it does not fit.
size_t kernelShellBuildRequest(uint32_t token, int argc, const char* const* argv, uint8_t* buf,
                               size_t size);
// Sends a prepared request and waits for the reply; the reply length, or -1 (no shell,
// time-out, or a shell still busy with a request that timed out before). One request at a
// time per application.
long kernelShellTransact(unsigned app, const uint8_t* request, size_t length, uint8_t* reply,
                         size_t size, int timeoutTicks);
// Runs a command by name: 0 with *result and *output filled; -1 when the command is not
// registered (output says so) or the shell did not answer.
int kernelShellRun(unsigned app, int argc, const char* const* argv, int32_t* result,
                   std::string* output, int timeoutTicks = KERNEL_SHELL_TIMEOUT_TICKS);
// The same for a command line split at blanks ("..." keeps blanks inside one argument).
int kernelShellExecute(unsigned app, const char* line, int32_t* result, std::string* output,
                       int timeoutTicks = KERNEL_SHELL_TIMEOUT_TICKS);
// Serves the shell of one application to other processes of the host (tools/rvtsh): requests
// on "/KernelShell_<app>" (u32 big-endian client id, then the arguments, each NUL-terminated),
// replies (i32 big-endian result, text, NUL) on "/KernelShellClient_<id>". Started on the
// first registration of the application; idempotent.
void kernelShellFrontStart(unsigned app);
void kernelShellFrontStop();  // tests
