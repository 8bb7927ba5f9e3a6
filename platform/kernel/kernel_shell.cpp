// Shell registration 2690/2691: the kernel's table of registered commands by token.
#include "platform/kernel/kernel_shell.h"

#include <cstring>
#include <mutex>

#include "platform/kernel/kernel.h"
#include "platform/kernel/kernel_ifid.h"

namespace {

// Keeps one table of shell commands, keyed by application and name, behind a single mutex. The two
// services registered with the kernel add and remove entries on behalf of processes, while the
// public lookups turn a name into a token and a token into a function address. Adding a command
// that supplies a place for its token also starts the front end for that application. Lookups hand
// out copies or plain values, so no caller holds a reference into the table.
constexpr size_t kNameMax = 63;

std::mutex g_lock;
std::vector<KernelShellCommand> g_commands;
uint32_t g_nextToken = 0x5348'0001u;

// Reads at most 64 bytes: 63 characters with a NUL at p[63] pass, while 64 characters without a
// NUL leave n at 64 and are refused, as is an empty name.
bool nameOf(uintptr_t address, std::string* out) {
    const char* p = reinterpret_cast<const char*>(address);
    if (p == nullptr) {
        return false;
    }
    size_t n = 0;
    while (n <= kNameMax && p[n] != '\0') {
        ++n;
    }
    if (n == 0 || n > kNameMax) {
        return false;
    }
    out->assign(p, n);
    return true;
}

intptr_t serviceAdd(const uintptr_t args[8]) {
    std::string name;
    if (!nameOf(args[1], &name) || args[2] == 0) {
        return 0;
    }
    const unsigned app = static_cast<unsigned>(args[0]);
    uint32_t token = 0;
    {
        // Search and insertion share one lock, so two simultaneous registrations cannot both add
        // the same pair. The block ends before the front end is started, so g_lock is not held
        // then.
        std::lock_guard<std::mutex> g(g_lock);
        for (KernelShellCommand& c : g_commands) {
            if (c.app == app && c.name == name) {
                c.function = args[2];  // registering again replaces the function
                token = c.token;
                break;
            }
        }
        if (token == 0) {
            if (g_commands.size() >= KERNEL_SHELL_MAX) {
                return 0;
            }
            token = g_nextToken++;
            g_commands.push_back({app, name, args[2], token});
        }
    }
    // The registering process learns the token its requests will carry; from then on its shell
    // is served to other processes too.
    if (args[3] != 0) {
        *reinterpret_cast<uint32_t*>(args[3]) = token;
        kernelShellFrontStart(app);
    }
    return 1;
}

intptr_t serviceRemove(const uintptr_t args[8]) {
    std::string name;
    if (!nameOf(args[1], &name)) {
        return 0;
    }
    const unsigned app = static_cast<unsigned>(args[0]);
    std::lock_guard<std::mutex> g(g_lock);
    for (auto it = g_commands.begin(); it != g_commands.end(); ++it) {
        if (it->app == app && it->name == name) {
            g_commands.erase(it);
            return 1;
        }
    }
    return 0;
}

}  // namespace

std::vector<KernelShellCommand> kernelShellCommands() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_commands;
}

uint32_t kernelShellToken(unsigned app, const char* name) {
    if (name == nullptr) {
        return 0;
    }
    std::lock_guard<std::mutex> g(g_lock);
    for (const KernelShellCommand& c : g_commands) {
        if (c.app == app && c.name == name) {
            return c.token;
        }
    }
    return 0;
}

uintptr_t kernelShellFunction(uint32_t token) {
    std::lock_guard<std::mutex> g(g_lock);
    for (const KernelShellCommand& c : g_commands) {
        if (c.token == token) {
            return c.function;
        }
    }
    return 0;
}

// g_nextToken is not rewound, so a token issued before the reset does not match a command
// registered after it.
void kernelShellReset() {
    std::lock_guard<std::mutex> g(g_lock);
    g_commands.clear();
}

void kernelServiceShell() {
    kernelRegisterService(KSYS_SHELL_ADD, serviceAdd);
    kernelRegisterService(KSYS_SHELL_REMOVE, serviceRemove);
}
