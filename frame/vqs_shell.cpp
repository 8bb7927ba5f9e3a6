// Command shell: registration with the kernel's shell, the shell task with its output capture,
// and the common commands.
#include "frame/vqs_shell.h"
#include "frame/vqs_shell_test_seams.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frame/appl_param.h"
#include "frame/syslogx.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/kernel_ifid.h"
#include "platform/rtos/rtos.h"

namespace {

// Connects a process to the kernel's command shell: commands are entered in a table that maps the
// kernel's token to a function, and one task serves the requests. For each request that task
// empties the output pipe, runs the command, then sends its result and printed text back in the
// buffer that held the request. Printing tasks and the shell task meet in the capture state, which
// has its own lock, separate from the table's. The peers must be set before the start-up step,
// because it decides from them which common commands exist.
constexpr size_t kNameMax = 64;
constexpr int kReceiveRetryTicks = 30;

struct Registered {
    char name[kNameMax];
    VqsShellFunc function;
    // Given out by the kernel at registration. Requests name their command by this number, so the
    // name serves only for adding and removing.
    uint32_t token;
};

struct Commands {
    SEM_ID lock = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
    Registered rows[VQS_SHELL_MAX_COMMANDS] = {};
    int count = 0;
};

// The table is built on the first call, so a registration that runs during static initialisation
// still finds its lock created.
Commands& commands() {
    static Commands c;
    return c;
}

VqsShellPeers peers;

void askForShutdown() {
    if (peers.startPostrun != nullptr) {
        peers.startPostrun();
    }
}
void (*exitHook)(int) = std::exit;

// Standard output of the process while the shell runs: text is gathered into pipe messages of
// full size, so that the pipe holds as much text as it can. Writers never block: text that
// finds the pipe full is dropped (only the shell task reads the pipe).
struct Capture {
    // Guards the stage and the count. It stays null until the shell task creates it, which happens
    // before the sink is installed.
    SEM_ID lock = nullptr;
    int fd = ERROR;
    // Never lower than the number of messages really in the pipe, so a count below the limit means
    // that a write finds room.
    int inPipe = 0;
    size_t staged = 0;
    char stage[VQS_SHELL_PIPE_BYTES];
};
Capture capture;

// The caller holds the capture lock. The stage is emptied whether or not the write succeeded,
// which is how text is dropped when the pipe is full and why a writer always finds room
// afterwards.
void flushStageLocked() {
    if (capture.staged == 0) {
        return;
    }
    if (capture.inPipe < VQS_SHELL_PIPE_MESSAGES &&
        pipeWrite(capture.fd, capture.stage, capture.staged) ==
            static_cast<ssize_t>(capture.staged)) {
        ++capture.inPipe;
    }
    capture.staged = 0;
}

// Cuts the text at message borders. With 200 bytes staged and 100 arriving, 56 complete the
// 256-byte message, which is flushed, and 44 remain staged for the next call or the next read.
void sinkToPipe(void*, const char* text, size_t n) {
    SemTry g(capture.lock, WAIT_FOREVER);
    if (!g) {
        return;
    }
    while (n > 0) {
        const size_t room = sizeof capture.stage - capture.staged;
        const size_t c = n < room ? n : room;
        std::memcpy(capture.stage + capture.staged, text, c);
        capture.staged += c;
        text += c;
        n -= c;
        if (capture.staged == sizeof capture.stage) {
            flushStageLocked();
        }
    }
}

// Reads one pipe message of at most `size` bytes without waiting (the rest of a longer one is
// lost); -1 when the pipe is empty.
ssize_t readPipe(char* out, size_t size) {
    SemTry g(capture.lock, WAIT_FOREVER);
    if (!g) {
        return ERROR;  // without the lock the staged text is out of reach: nothing to read
    }
    // Text that has not filled a message would otherwise stay behind and be missing from the
    // reply.
    flushStageLocked();
    // Released before the read, so that printing tasks are not held up by the pipe access.
    g.release();
    const ssize_t n = pipeRead(capture.fd, out, size, NO_WAIT);
    // The count of pipe messages only bounds what writers add: a message read while the lock is
    // gone is read all the same, and the count stays high, which only holds text back.
    if (n != ERROR && g.take(WAIT_FOREVER)) {
        --capture.inPipe;
    }
    return n;
}

struct ShellTask {
    TASK_ID task = nullptr;
    MSG_Q_ID requests = nullptr;
    MSG_Q_ID replies = nullptr;
    char pipeName[48] = {};
    char queueName[48] = {};
    char replyName[48] = {};
};
ShellTask shell;

// Holds the request and then its reply. The arguments of a running command point into it, so a
// command must copy any text it wants to keep after returning.
uint8_t shellBuffer[VQS_SHELL_MSG_MAX + 1];

// The word from the request is only compared with known tokens and never used as an address; an
// unknown one gives null.
VqsShellFunc functionOf(uint32_t token) {
    Commands& c = commands();
    SemTry g(c.lock, WAIT_FOREVER);
    if (!g) {
        return nullptr;  // the table is out of reach: no command
    }
    for (int i = 0; i < c.count; ++i) {
        if (c.rows[i].token == token) {
            return c.rows[i].function;
        }
    }
    return nullptr;
}

// Copies the bytes because the position need not be aligned for a 32-bit access; the value is in
// the processor's own byte order.
uint32_t rd32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Goes from the mildest to the hardest way of ending the process, waiting one second and one tick
// after each of the first two. Reaching the next step means that the previous one has not ended
// the process.
void resetTask() {
    syslogx(LOG_DEBUG_P, "Starve the RTP WDog ...");
    uint32_t pattern = 0;
    wdogapp_Starve(&pattern);
    taskDelay(sysClkRateGet() + 1);
    syslogx(LOG_DEBUG_P, "No RTP WDog reaction (Debug mode?): ask for RTP shutdown ...");
    askForShutdown();
    taskDelay(sysClkRateGet() + 1);
    syslogx(LOG_DEBUG_P, "Try 'exit(0)' ...");
    exitHook(0);
}

// A decimal number and nothing else.
bool parseDecimal(const char* text, double* out) {
    // strtod also accepts hexadecimal numbers such as 0x1F and their p exponents; these letters
    // occur in no decimal number.
    if (text == nullptr || *text == '\0' || std::strpbrk(text, "xXpP") != nullptr) {
        return false;
    }
    // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
    // reject a good number.
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    // Refuses text without a number, trailing characters as in 12abc, values out of range such as
    // 1e400, and the words inf and nan, which strtod accepts. The output is left untouched.
    if (end == text || *end != '\0' || errno == ERANGE || !std::isfinite(v)) {
        return false;
    }
    *out = v;
    return true;
}

}  // namespace

void vqs_shellPipeName(char* out, size_t size, int app) {
    std::snprintf(out, size, "%s_%d", "/pipe/VqsShell", app);
}
void vqs_shellQueueName(char* out, size_t size, int app) {
    std::snprintf(out, size, "%s_%d", "/queue/VqsShell", app);
}
void vqs_shellReplyQueueName(char* out, size_t size, int app) {
    std::snprintf(out, size, "%s_%d_reply", "/queue/VqsShell", app);
}

// Takes a copy without a lock, so call it before the shell task runs. A pointer set after the
// common commands were registered does not add its command.
void vqs_shell_setPeers(const VqsShellPeers& p) {
    peers = p;
}

const VqsShellPeers& vqs_shell_peers() {
    return peers;
}

// Null restores the normal process exit.
void vqs_shellSetExitHook(void (*hook)(int code)) {
    exitHook = hook != nullptr ? hook : std::exit;
}

uint8_t vqs_shellAddCommand(const char* name, VqsShellFunc function) {
    if (name == nullptr) {
        syslogx(LOG_ERR_P, "vqs_shellAddCommand(): received NULL as cmdName");
        return 0;
    }
    if (function == nullptr) {
        syslogx(LOG_ERR_P, "vqs_shellAddCommand(): Command '%s' shall be connected to a callBack!",
                name);
        return 0;
    }
    // At most 63 characters fit with the terminator. A longer name would be cut in the table and
    // no longer match when it is added again or removed.
    if (std::strlen(name) >= kNameMax) {
        return 0;
    }
    // The kernel comes first because it supplies the token that the row needs; if it refuses, the
    // table is unchanged.
    uint32_t token = 0;
    const intptr_t rc =
        rtpSyscall(KSYS_SHELL_ADD, RtpManUsr_getIndex(), reinterpret_cast<uintptr_t>(name),
                   reinterpret_cast<uintptr_t>(function), reinterpret_cast<uintptr_t>(&token));
    if (rc != 1 || token == 0) {
        return 0;
    }
    Commands& c = commands();
    int row = -1;
    // Without the table's lock no row is claimed, and the kernel forgets the command again.
    if (SemTry g(c.lock, WAIT_FOREVER); g) {
        // A name already in the table keeps its row and gets the new function and token, so
        // registering again works even when all 64 rows are taken.
        for (int i = 0; i < c.count; ++i) {
            if (std::strcmp(c.rows[i].name, name) == 0) {
                row = i;
            }
        }
        if (row < 0 && c.count < VQS_SHELL_MAX_COMMANDS) {
            row = c.count++;
        }
        if (row >= 0) {
            std::snprintf(c.rows[row].name, kNameMax, "%s", name);
            c.rows[row].function = function;
            c.rows[row].token = token;
        }
    }
    // Undoes the kernel's registration, since a command without a row could be requested but not
    // found.
    if (row < 0) {
        rtpSyscall(KSYS_SHELL_REMOVE, RtpManUsr_getIndex(), reinterpret_cast<uintptr_t>(name));
        return 0;
    }
    return 1;
}

uint8_t vqs_shellRemoveCommand(const char* name) {
    if (name == nullptr) {
        syslogx(LOG_ERR_P, "vqs_shellRemoveCommand(): received NULL as cmdName");
        return 0;
    }
    const intptr_t rc =
        rtpSyscall(KSYS_SHELL_REMOVE, RtpManUsr_getIndex(), reinterpret_cast<uintptr_t>(name));
    Commands& c = commands();
    // Without the table's lock the row stays; the kernel's answer is the result all the same.
    if (SemTry g(c.lock, WAIT_FOREVER); g) {
        for (int i = 0; i < c.count; ++i) {
            if (std::strcmp(c.rows[i].name, name) == 0) {
                // The last row fills the gap, so the rows stay contiguous but not in order:
                // removing row 1 of 5 moves row 4 to place 1 and leaves 4 rows.
                c.rows[i] = c.rows[--c.count];
                break;
            }
        }
    }
    return rc == 1 ? 1 : 0;
}

// Stops at the first failure and leaves the commands registered so far in place. Whether "meas"
// exists depends on its start function alone; its other functions are checked when they are
// called.
uint8_t VqsShell_AddCommonCmd() {
    if (peers.meas_app_remotestart != nullptr && vqs_shellAddCommand("meas", vqs_cmdMeas) == 0) {
        return 0;
    }
    if (peers.displayCommandFunc != nullptr &&
        vqs_shellAddCommand("display", peers.displayCommandFunc) == 0) {
        return 0;
    }
    if (vqs_shellAddCommand("reset_rvt", vqs_cmdReset) == 0) {
        return 0;
    }
    if (peers.LapOutFra_cmds_init != nullptr && peers.LapOutFra_cmds_init() == -1) {
        return 0;
    }
    if (peers.variables_getValue != nullptr) {
        if (vqs_shellAddCommand("setvar", vqs_cmdSetvar) == 0 ||
            vqs_shellAddCommand("getvar", vqs_cmdGetvar) == 0) {
            return 0;
        }
    }
    return 1;
}

// Success means that the commands are registered and the task is spawned. The task creates the
// pipe and the queues itself, and a failure there appears only in the log.
uint8_t vqs_shell_initialize() {
    if (VqsShell_AddCommonCmd() == 0) {
        return 0;
    }
    shell.task = taskSpawn("r_shell", 139, VX_FP_TASK, 65536, vqsShell_rtp);
    if (shell.task == nullptr) {
        syslogx(LOG_ERR_P,
                "vqs_shell_initialize(): taskSpawn failed for RTP%d shell listening task",
                static_cast<int>(RtpManUsr_getIndex()));
        return 0;
    }
    return 1;
}

// The request holds the token at byte 0, argc at byte 4, one address per argument from byte 8,
// then the texts. A command that itself returns -1 looks to the caller like a refused request.
int vqsParse_rtp(uint8_t* request, size_t length) {
    if (request == nullptr || length < 8 || length > VQS_SHELL_MSG_MAX) {
        return -1;
    }
    const VqsShellFunc function = functionOf(rd32(request));
    int32_t argc = 0;
    std::memcpy(&argc, request + 4, 4);
    if (function == nullptr || argc < 1) {
        return -1;
    }
    // The argument table, and every argument with its terminator, lie inside the message.
    const size_t head = 8 + 4 * static_cast<size_t>(argc);
    if (head >= length) {
        return -1;
    }
    char* texts = reinterpret_cast<char*>(request + head);
    const size_t area = length - head;
    // Large enough for any argc that passed the check: the table must end before byte 4096, so
    // argc is at most 1021, and the closing null still fits.
    char* argv[VQS_SHELL_MSG_MAX / 4 + 1];
    // The addresses are the sender's, so only their distance from the first one counts; the first
    // text is taken to start right behind the table.
    const uint32_t first = rd32(request + 8);
    for (int32_t i = 0; i < argc; ++i) {
        // With addresses 0x5000 and 0x5007 the offsets are 0 and 7, so "getvar" with its
        // terminator fills bytes 0 to 6 and the next argument follows. An address below the first
        // wraps to a huge unsigned offset and fails the range check.
        const uint32_t offset = rd32(request + 8 + 4 * static_cast<size_t>(i)) - first;
        if (offset >= area || std::memchr(texts + offset, '\0', area - offset) == nullptr) {
            return -1;
        }
        argv[i] = texts + offset;
    }
    // Ends the array as main() receives it, so a command may also walk it up to the null.
    argv[argc] = nullptr;
    return function(argc, argv);
}

void vqsShell_rtp() {
    const int app = static_cast<int>(RtpManUsr_getIndex());
    vqs_shellPipeName(shell.pipeName, sizeof shell.pipeName, app);
    vqs_shellQueueName(shell.queueName, sizeof shell.queueName, app);
    vqs_shellReplyQueueName(shell.replyName, sizeof shell.replyName, app);
    // A pipe left by an earlier run would still hold old text. Finding none is the normal case and
    // no error.
    if (pipeDevDelete(shell.pipeName) != OK && errnoGet() != S_objLib_OBJ_NOT_FOUND) {
        syslogx(LOG_ERR_P, "vqsShell_rtp(%d): Pipe deletion of '%s' failed: '%s'", app,
                shell.pipeName, rtosErrText(errnoGet()));
        return;
    }
    if (pipeDevCreate(shell.pipeName, VQS_SHELL_PIPE_MESSAGES, VQS_SHELL_PIPE_BYTES) != OK) {
        syslogx(LOG_ERR_P, "vqsShell_rtp(%d): Pipe creation of '%s' failed: '%s'", app,
                shell.pipeName, rtosErrText(errnoGet()));
        return;
    }
    const int fd = pipeOpen(shell.pipeName);
    if (fd == ERROR) {
        syslogx(LOG_ERR_P, "vqsShell_rtp(%d): Pipe opening of '%s' failed: '%s'", app,
                shell.pipeName, rtosErrText(errnoGet()));
        askForShutdown();
        return;
    }
    // Created once and kept, as stopping the shell does not delete it.
    if (capture.lock == nullptr) {
        capture.lock = semMCreate(SEM_Q_PRIORITY);
    }
    if (capture.lock == nullptr) {
        syslogx(LOG_ERR_P, "vqsShell_rtp(%d): Pipe rediction from STD_OUT to '%s' failed: '%s'",
                app, shell.pipeName, rtosErrText(errnoGet()));
        return;
    }
    // The descriptor and the counts must be valid before the sink is installed, because from then
    // on any printing task may write.
    capture.fd = fd;
    capture.inPipe = 0;
    capture.staged = 0;
    printSinkSet(sinkToPipe, nullptr);
    shell.requests = msgQOpen(shell.queueName, 1, static_cast<int>(VQS_SHELL_MSG_MAX), MSG_Q_FIFO,
                              OM_CREATE, nullptr);
    shell.replies = msgQOpen(shell.replyName, 1, static_cast<int>(VQS_SHELL_MSG_MAX), MSG_Q_FIFO,
                             OM_CREATE, nullptr);
    if (shell.requests == nullptr || shell.replies == nullptr) {
        syslogx(LOG_ERR_P, "vqsShell_rtp(%d): msgQOpen failed: '%s'", app, rtosErrText(errnoGet()));
        return;
    }
    for (;;) {
        const ssize_t n = msgQReceive(shell.requests, shellBuffer, VQS_SHELL_MSG_MAX, WAIT_FOREVER);
        if (n == ERROR) {
            syslogx(LOG_ERR_P, "vqsShell_rtp(%d): msgQReceive failed: '%s'", app,
                    rtosErrText(errnoGet()));
            // Keeps a lasting receive failure from spinning the task and flooding the log.
            taskDelay(kReceiveRetryTicks);
            continue;
        }
        char scratch[VQS_SHELL_PIPE_BYTES];
        // Discards text printed since the last reply, and what did not fit into it, so that the
        // next reply starts with output from its own command's time.
        while (readPipe(scratch, sizeof scratch) != ERROR) {
        }
        const int32_t result = vqsParse_rtp(shellBuffer, static_cast<size_t>(n));
        // Overwrites the start of the request, which is possible only now that the command has
        // returned.
        std::memcpy(shellBuffer, &result, 4);
        size_t got = 0;
        while (got < VQS_SHELL_OUTPUT_MAX) {
            const size_t room = VQS_SHELL_OUTPUT_MAX - got;
            // Full messages give 15 reads of 256 bytes, 3840 in all, and then one of 251, which
            // reaches the limit of 4091.
            const ssize_t r = readPipe(reinterpret_cast<char*>(shellBuffer) + 4 + got,
                                       room < VQS_SHELL_PIPE_BYTES ? room : VQS_SHELL_PIPE_BYTES);
            if (r == ERROR) {
                break;
            }
            got += static_cast<size_t>(r);
        }
        shellBuffer[4 + got] = '\0';
        // Four bytes of result, the text and its terminator: with 4091 bytes of text this is
        // exactly the 4096 that the queue accepts.
        if (msgQSend(shell.replies, shellBuffer, static_cast<unsigned>(got + 5), WAIT_FOREVER,
                     MSG_PRI_NORMAL) != OK) {
            syslogx(LOG_ERR_P, "vqsShell_rtp(%d): msgQSend failed: '%s'", app,
                    rtosErrText(errnoGet()));
        }
    }
}

void vqs_shellStop() {
    // The sink goes first, so that new output no longer heads for a pipe about to be closed. The
    // task goes next, because it waits on the queues removed below.
    printSinkSet(nullptr, nullptr);
    if (shell.task != nullptr) {
        taskDelete(shell.task);
        taskWait(shell.task, 5000);
        shell.task = nullptr;
    }
    if (shell.requests != nullptr) {
        msgQClose(shell.requests);
        msgQUnlink(shell.queueName);
        shell.requests = nullptr;
    }
    if (shell.replies != nullptr) {
        msgQClose(shell.replies);
        msgQUnlink(shell.replyName);
        shell.replies = nullptr;
    }
    // The descriptor shows whether a pipe is open; with the cleared handles above it makes a
    // second call harmless.
    if (capture.fd != ERROR) {
        pipeClose(capture.fd);
        capture.fd = ERROR;
        pipeDevDelete(shell.pipeName);
    }
}

int vqs_cmdReset(int, char**) {
    syslogx(LOG_DEBUG_P, "rtp shell(): reset RTP");
    rtp_printf("ask for reseting RTP\r\n");
    // The reset runs in its own task, less urgent than the shell task (200 against 139), so that
    // this command can return and its reply can be sent. The result is 0 even when the spawn
    // fails.
    if (taskSpawn("r_rtpReset", 200, 0, 1024, resetTask) == nullptr) {
        syslogx(LOG_ERR_P, "resetCommandFunc(): start of t_rtpReset task failed!");
    }
    return 0;
}

int vqs_cmdSetvar(int argc, char** argv) {
    if (argc != 3) {
        rtp_printf("usage: setvar <variable> <value>\n");
        return 0;
    }
    // Read only to learn whether the variable exists, which separates "not found" from "error";
    // the value itself is not used.
    double current = 0;
    if (peers.variables_getValue == nullptr || peers.variables_getValue(argv[1], &current) != 1) {
        rtp_printf("variable %s not found\n", argv[1]);
        return 0;
    }
    double value = 0;
    // A malformed number such as 12x stops here before anything is written.
    if (!parseDecimal(argv[2], &value) || peers.variables_write == nullptr ||
        peers.variables_write(argv[1], value) != 1) {
        rtp_printf("error\n");
        return 0;
    }
    rtp_printf("ok\n");
    return 0;
}

int vqs_cmdGetvar(int argc, char** argv) {
    if (argc != 2) {
        rtp_printf("usage: getvar <variable>\n");
        return 0;
    }
    double value = 0;
    if (peers.variables_getValue == nullptr || peers.variables_getValue(argv[1], &value) != 1) {
        rtp_printf("variable %s not found\n", argv[1]);
        return 0;
    }
    // At least 12 characters with six decimals: 3.5 is printed as 3.500000 behind four spaces.
    rtp_printf("value: %12.6f\n", value);
    return 0;
}

int vqs_cmdMeas(int argc, char** argv) {
    // A subcommand whose function is not set does nothing and prints nothing, but still counts as
    // recognised.
    auto call = [](void (*f)()) {
        if (f != nullptr) {
            f();
        }
    };
    // argv[1] is read only when it exists: with the command name alone it is the closing null,
    // which strcmp must not be given.
    const char* a = argc == 2 ? argv[1] : "";
    if (std::strcmp(a, "start") == 0) {
        call(peers.meas_app_remotestart);
    } else if (std::strcmp(a, "stop") == 0) {
        if (peers.meas_app_remotestop != nullptr) {
            peers.meas_app_remotestop(0);
        }
    } else if (std::strcmp(a, "state") == 0) {
        call(peers.meas_app_print_measstate);
    } else if (std::strcmp(a, "create") == 0) {
        call(peers.meas_app_remoteinit);
    } else if (std::strcmp(a, "destroy") == 0) {
        if (peers.meas_app_remotedestroy != nullptr) {
            peers.meas_app_remotedestroy(0);
        }
    } else if (std::strcmp(a, "pidstate") == 0) {
        call(peers.gw_print_pidstate);
        call(peers.meas_app_print_errorPIDS);
    } else {
        rtp_printf("usage meas <commands>\n");
        rtp_printf("    <start> and <stop> starts and stops measurement respectively;\n");
        rtp_printf("    <state> shows current measurement state;\n");
        rtp_printf("    <create> and <destroy> creates or detroys measurement;\n");
        rtp_printf("    <pidstate> prints pid specific status and error information.\n");
    }
    return 0;
}
