// The kernel's shell front end: builds the requests of registered commands, hands them to the
// process's shell queue and collects the replies; serves outside clients (tools/rvtsh) through a
// named queue of the unit.
#include <mqueue.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel/kernel_shell.h"
#include "platform/rtos/rtos.h"

namespace {

// Where the kernel's copy of the argument texts lies as the process would see the addresses.
constexpr uint32_t kArgBase = 0x7F00'0000u;
// Sizes both g_links and g_front, so application ids 0 to 7 can be served; linkOf and
// kernelShellFrontStart refuse 8 and above.
constexpr int kFrontMaxApps = 8;
// The longest wait for each owed reply before a new request is given up.
constexpr int kStaleWaitTicks = 2000;

// Per-application state of the exchange with its shell. The stale count is read and changed only
// while the semaphore is held.
struct AppLink {
    SEM_ID lock = nullptr;  // one request at a time
    int stale = 0;          // replies owed for requests that timed out
};

std::mutex g_linksLock;
AppLink g_links[kFrontMaxApps];

struct FrontTask {
    TASK_ID task = nullptr;
    MSG_Q_ID queue = nullptr;
    std::string hostName;
};
std::mutex g_frontLock;
FrontTask g_front[kFrontMaxApps];

// Creates the semaphore on first use. g_linksLock keeps two first callers from creating two; if
// creation fails, the field stays null and the next call tries again.
AppLink* linkOf(unsigned app) {
    if (app >= kFrontMaxApps) {
        return nullptr;
    }
    std::lock_guard<std::mutex> g(g_linksLock);
    if (g_links[app].lock == nullptr) {
        g_links[app].lock = semMCreate(SEM_Q_PRIORITY);
    }
    return g_links[app].lock != nullptr ? &g_links[app] : nullptr;
}

void put32be(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
uint32_t get32be(const uint8_t* p) {
    // The top byte is widened to unsigned before the shift, because a promoted signed int would
    // overflow for values from 0x80 up. Bytes 01 02 03 04 give 0x01020304.
    return (static_cast<uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}

void serveClient(unsigned app, const uint8_t* msg, size_t n) {
    // Five bytes are the id plus one terminator. The check for a final NUL also keeps strlen in
    // the loop below inside the message.
    if (n < 5 || msg[n - 1] != '\0') {
        return;  // no client to answer, or no terminated argument
    }
    const uint32_t client = get32be(msg);
    std::vector<const char*> argv;
    // For a 10-byte message holding the id, "ls" and "-a", i goes 4, 7, 10 and yields two
    // arguments. The pointers refer into msg, so they hold only until the next receive overwrites
    // it.
    for (size_t i = 4; i < n; i += std::strlen(reinterpret_cast<const char*>(msg + i)) + 1) {
        argv.push_back(reinterpret_cast<const char*>(msg + i));
    }
    int32_t result = -1;
    std::string output;
    const bool refused =
        kernelShellRun(app, static_cast<int>(argv.size()), argv.data(), &result, &output) != 0;
    if (refused) {
        result = -1;
    }
    // result, the text with its terminator, then one byte that tells a command the shell refused
    // (unknown, too long, no shell) from one that ran and returned a result
    uint8_t reply[KERNEL_SHELL_MSG_MAX];
    put32be(reply, static_cast<uint32_t>(result));
    // Six bytes are reserved: four for the result, one for the NUL and one for the refusal flag.
    // Longer output is cut to 4090 bytes, so the reply never exceeds the 4096-byte message limit.
    const size_t text = std::min(output.size(), sizeof reply - 6);
    std::memcpy(reply + 4, output.data(), text);
    reply[4 + text] = '\0';
    reply[5 + text] = refused ? 1 : 0;
    char name[64];
    std::snprintf(name, sizeof name, "/KernelShellClient_%u", static_cast<unsigned>(client));
    MSG_Q_ID q = msgQOpen(name, 1, static_cast<int>(KERNEL_SHELL_MSG_MAX), MSG_Q_FIFO, 0, nullptr);
    if (q == nullptr) {
        return;  // the client is gone
    }
    // The bounded wait keeps a client that does not empty its queue from blocking this
    // application's front task forever.
    msgQSend(q, reply, static_cast<unsigned>(text + 6), 1000, MSG_PRI_NORMAL);
    msgQClose(q);
}

// Serves one request at a time, so a slow command delays the later clients of the same
// application. A deleted or invalid queue ends the task; after another error it pauses, so that a
// lasting failure does not become a busy loop.
void frontTask(unsigned app, MSG_Q_ID q) {
    static thread_local uint8_t msg[KERNEL_SHELL_MSG_MAX + 1];
    for (;;) {
        const ssize_t n = msgQReceive(q, msg, KERNEL_SHELL_MSG_MAX, WAIT_FOREVER);
        if (n == ERROR) {
            if (errnoGet() == S_objLib_OBJ_DELETED || errnoGet() == S_objLib_OBJ_ID_ERROR) {
                return;
            }
            taskDelay(30);
            continue;
        }
        serveClient(app, msg, static_cast<size_t>(n));
    }
}

// Runs at process exit, since POSIX message queue names outlive the process that made them. An
// empty hostName marks a slot with nothing to remove.
void unlinkFrontQueues() {
    for (FrontTask& f : g_front) {
        if (!f.hostName.empty()) {
            mq_unlink(f.hostName.c_str());
        }
    }
}

}  // namespace

// A quote toggles the quoted state anywhere in an argument and is itself dropped: set "a b"c gives
// "set" and "a bc". A pair of quotes alone gives an empty argument, and an unclosed quote runs to
// the end of the line. The line must not be null.
std::vector<std::string> kernelShellSplitLine(const char* line) {
    std::vector<std::string> out;
    const char* p = line;
    while (*p != '\0') {
        while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') {
            ++p;
        }
        if (*p == '\0') {
            break;
        }
        std::string arg;
        bool quoted = false;
        while (*p != '\0' && (quoted || (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r'))) {
            if (*p == '"') {
                quoted = !quoted;
            } else {
                arg.push_back(*p);
            }
            ++p;
        }
        out.push_back(arg);
    }
    return out;
}

// Token, argc and addresses are copied in host byte order, unlike the big-endian client messages.
// With "ls" and "-a" the head takes 16 bytes, the texts start at 16 and 19, their addresses are
// 0x7F000000 and 0x7F000003, and the length is 22.
size_t kernelShellBuildRequest(uint32_t token, int argc, const char* const* argv, uint8_t* buf,
                               size_t size) {
    if (argc < 0 || buf == nullptr) {
        return 0;
    }
    const size_t head = 8 + 4 * static_cast<size_t>(argc);
    // Tested before anything is written, so the address table itself cannot run past buf.
    if (head > size) {
        return 0;
    }
    std::memcpy(buf, &token, 4);
    const int32_t n = argc;
    std::memcpy(buf + 4, &n, 4);
    size_t at = head;
    for (int i = 0; i < argc; ++i) {
        const size_t len = std::strlen(argv[i]) + 1;
        if (at + len > size) {
            return 0;
        }
        const uint32_t address = kArgBase + static_cast<uint32_t>(at - head);
        std::memcpy(buf + 8 + 4 * static_cast<size_t>(i), &address, 4);
        std::memcpy(buf + at, argv[i], len);
        at += len;
    }
    return at;
}

// The timeout applies separately to the send and to the receive. Waiting for the semaphore and for
// owed replies comes on top, so a call can last longer than timeoutTicks.
long kernelShellTransact(unsigned app, const uint8_t* request, size_t length, uint8_t* reply,
                         size_t size, int timeoutTicks) {
    AppLink* link = linkOf(app);
    if (link == nullptr) {
        return -1;
    }
    SemTry held(link->lock, WAIT_FOREVER);
    if (!held) {
        return -1;
    }
    char reqName[48];
    char repName[48];
    std::snprintf(reqName, sizeof reqName, "/queue/VqsShell_%u", app);
    std::snprintf(repName, sizeof repName, "/queue/VqsShell_%u_reply", app);
    MSG_Q_ID req =
        msgQOpen(reqName, 1, static_cast<int>(KERNEL_SHELL_MSG_MAX), MSG_Q_FIFO, 0, nullptr);
    MSG_Q_ID rep =
        msgQOpen(repName, 1, static_cast<int>(KERNEL_SHELL_MSG_MAX), MSG_Q_FIFO, 0, nullptr);
    long got = -1;
    if (req != nullptr && rep != nullptr) {
        // A reply owed for an earlier request that timed out must not pass for this one.
        static thread_local uint8_t scratch[KERNEL_SHELL_MSG_MAX];
        // Each late reply received settles one debt. If one does not come in time, the loop ends
        // with stale above zero, the new request is not sent and the debt stays for the next call.
        while (link->stale > 0 &&
               msgQReceive(rep, scratch, sizeof scratch, kStaleWaitTicks) != ERROR) {
            --link->stale;
        }
        if (link->stale == 0 && msgQSend(req, request, static_cast<unsigned>(length), timeoutTicks,
                                         MSG_PRI_NORMAL) == OK) {
            const ssize_t n = msgQReceive(rep, reply, static_cast<unsigned>(size), timeoutTicks);
            if (n == ERROR) {
                // The request was queued, so its reply may still arrive. A failed send owes
                // nothing and leaves the count alone.
                ++link->stale;
            } else {
                got = static_cast<long>(n);
            }
        }
    }
    if (req != nullptr) {
        msgQClose(req);
    }
    if (rep != nullptr) {
        msgQClose(rep);
    }
    return got;
}

// Looks up the token, builds the request, exchanges it and unpacks the reply. The return value
// tells whether the command was answered; the command's own result goes to *result, which can be
// -1 in either case.
int kernelShellRun(unsigned app, int argc, const char* const* argv, int32_t* result,
                   std::string* output, int timeoutTicks) {
    output->clear();
    *result = -1;
    if (argc < 1 || argv == nullptr || argv[0] == nullptr) {
        return -1;
    }
    const uint32_t token = kernelShellToken(app, argv[0]);
    if (token == 0) {
        *output = std::string(argv[0]) + ": command not found\n";
        return -1;
    }
    static thread_local uint8_t req[KERNEL_SHELL_MSG_MAX];
    // The extra byte takes the terminator written at rep[got] when the reply fills all 4096 bytes.
    static thread_local uint8_t rep[KERNEL_SHELL_MSG_MAX + 1];
    const size_t n = kernelShellBuildRequest(token, argc, argv, req, sizeof req);
    if (n == 0) {
        *output = "arguments too long\n";
        return -1;
    }
    const long got = kernelShellTransact(app, req, n, rep, KERNEL_SHELL_MSG_MAX, timeoutTicks);
    // Covers both the -1 of a failed exchange and a reply too short to hold the four result bytes.
    if (got < 4) {
        *output = "no answer from the shell of application " + std::to_string(app) + "\n";
        return -1;
    }
    std::memcpy(result, rep, 4);
    rep[got] = '\0';
    // Text ends at the first NUL or at the end of the reply, whichever comes first; a 4-byte reply
    // gives empty output.
    output->assign(reinterpret_cast<const char*>(rep + 4),
                   strnlen(reinterpret_cast<const char*>(rep + 4), static_cast<size_t>(got - 4)));
    return 0;
}

int kernelShellExecute(unsigned app, const char* line, int32_t* result, std::string* output,
                       int timeoutTicks) {
    const std::vector<std::string> args = kernelShellSplitLine(line != nullptr ? line : "");
    // These pointers refer to the strings in args, which must stay unchanged until the run
    // returns. A null or blank line leaves argc at 0, which kernelShellRun answers with -1 and
    // empty output.
    std::vector<const char*> argv;
    for (const std::string& a : args) {
        argv.push_back(a.c_str());
    }
    return kernelShellRun(app, static_cast<int>(argv.size()), argv.data(), result, output,
                          timeoutTicks);
}

void kernelShellFrontStart(unsigned app) {
    if (app >= kFrontMaxApps) {
        return;
    }
    std::lock_guard<std::mutex> g(g_frontLock);
    FrontTask& f = g_front[app];
    // A set task marks the application as already served. When the queue cannot be opened the task
    // stays null, so a later registration tries again.
    if (f.task != nullptr) {
        return;
    }
    char name[48];
    std::snprintf(name, sizeof name, "/KernelShell_%u", app);
    f.queue =
        msgQOpen(name, 4, static_cast<int>(KERNEL_SHELL_MSG_MAX), MSG_Q_FIFO, OM_CREATE, nullptr);
    if (f.queue == nullptr) {
        return;
    }
    f.hostName = rtosHostName(name);
    // Guarded by g_frontLock. One handler is enough for each kind of exit, as it walks all the
    // slots.
    static bool atexitDone = false;
    if (!atexitDone) {
        atexitDone = true;
        std::atexit(unlinkFrontQueues);
        std::at_quick_exit(unlinkFrontQueues);
    }
    // The task gets its own copy of the queue id, because kernelShellFrontStop clears the field in
    // the slot.
    MSG_Q_ID q = f.queue;
    f.task = taskSpawn("tShellFront", 200, 0, 65536, [app, q] { frontTask(app, q); });
}

// Deletes each task before closing the queue it receives on. Clearing the slot lets a later start
// build it again, and the emptied hostName keeps the exit handler from unlinking that name a
// second time.
void kernelShellFrontStop() {
    std::lock_guard<std::mutex> g(g_frontLock);
    for (FrontTask& f : g_front) {
        if (f.task != nullptr) {
            taskDelete(f.task);
            f.task = nullptr;
        }
        if (f.queue != nullptr) {
            msgQClose(f.queue);
            f.queue = nullptr;
        }
        if (!f.hostName.empty()) {
            mq_unlink(f.hostName.c_str());
            f.hostName.clear();
        }
    }
}
