// Command shell: the process registers named commands with the kernel's shell; the kernel sends
// each request to the queue "/queue/VqsShell_<n>", the shell task "r_shell" runs the command
// with the process's standard output captured into the pipe "/pipe/VqsShell_<n>" and replies
// with the result and the captured text on "/queue/VqsShell_<n>_reply".
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame/peer_table.h"

using VqsShellFunc = int (*)(int argc, char** argv);

inline constexpr uint32_t VQS_SHELL_MSG_MAX = 4096;
inline constexpr uint32_t VQS_SHELL_OUTPUT_MAX = VQS_SHELL_MSG_MAX - 5;  // 4091
inline constexpr int VQS_SHELL_PIPE_MESSAGES = 128;
inline constexpr int VQS_SHELL_PIPE_BYTES = 256;
inline constexpr int VQS_SHELL_MAX_COMMANDS = 64;

// Names of the pipe, the request queue and the reply queue of application n.
void vqs_shellPipeName(char* out, size_t size, int app);
void vqs_shellQueueName(char* out, size_t size, int app);
void vqs_shellReplyQueueName(char* out, size_t size, int app);

// What the common commands need of later modules; a command whose owner is not set is not
// registered.
#define VQS_SHELL_PEERS_MEMBERS(X)                                                                 \
    /* "meas": the logging application and the gateway. */                                         \
    X(void, meas_app_remotestart, ())                                                              \
    X(void, meas_app_remotestop, (int))                                                            \
    X(void, meas_app_print_measstate, ())                                                          \
    X(void, meas_app_remoteinit, ())                                                               \
    X(void, meas_app_remotedestroy, (int))                                                         \
    X(void, gw_print_pidstate, ())                                                                 \
    X(void, meas_app_print_errorPIDS, ())                                                          \
    /* "display". */                                                                               \
    X(int, displayCommandFunc, (int argc, char** argv))                                            \
    /* The lap counters' commands; -1 stops the registration. */                                   \
    X(int, LapOutFra_cmds_init, ())                                                                \
    /* "setvar", "getvar": named variables. getValue: 1 when the variable exists. */               \
    X(int, variables_getValue, (const char* name, double* value))                                  \
    /* 1 when written. */                                                                          \
    X(int, variables_write, (const char* name, double value))                                      \
    /* The process's orderly shutdown ("reset" falls back to it, a shell without its pipe asks for \
     * it); without it the shell can only end the process. */                                      \
    X(void, startPostrun, ())

struct VqsShellPeers {
    VQS_SHELL_PEERS_MEMBERS(PEER_MEMBER)
};
void vqs_shell_setPeers(const VqsShellPeers& peers);

// Start-up step: registers the common commands and spawns "r_shell"; 1 on success.
uint8_t vqs_shell_initialize();
// Registers a command with the kernel's shell (system call 2690); the call's result byte.
uint8_t vqs_shellAddCommand(const char* name, VqsShellFunc function);
// Removes it (system call 2691).
uint8_t vqs_shellRemoveCommand(const char* name);
uint8_t VqsShell_AddCommonCmd();

// Runs one request of `length` received bytes: the argument addresses are turned into places
// inside the request and the command runs with argc and the argument array. -1 without a call
// when argc is below 1, when the request does not hold argc, the argument table and every text
// up to its terminator, or when the function word names no registered command.
int vqsParse_rtp(uint8_t* request, size_t length);
// The shell task body.
void vqsShell_rtp();
// Ends the shell task and removes its pipe and queues (tests; a process ends without it).
void vqs_shellStop();

// Process exit used by "r_rtpReset" (tests replace it).
void vqs_shellSetExitHook(void (*hook)(int code));

// Common commands.
int vqs_cmdReset(int argc, char** argv);
int vqs_cmdSetvar(int argc, char** argv);
int vqs_cmdGetvar(int argc, char** argv);
int vqs_cmdMeas(int argc, char** argv);
