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
