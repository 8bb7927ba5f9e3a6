// Inter-application memory service 3520..3523. The kernel's record of the shared pages is the
// information page "/shm/appdata_i", a named object of the unit root that every application
// process of the unit opens, so that each process's kernel part sees the pages of the others.
// The mapping requests of the applications arrive on "/appdataQ"; whichever process's kernel part
// takes one opens the page and gives the requester's semaphore.
#include "platform/kernel/kernel_imc.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "platform/kernel/kernel.h"
#include "platform/kernel/kernel_ifid.h"
#include "platform/rtos/rtos.h"

namespace {

std::mutex g_lock;
std::map<std::string, KernelImcValue>& values() {
    static std::map<std::string, KernelImcValue> v;
    return v;
}
bool g_serverStarted = false;

// The mapping of the information page in this process, made on first use (nullptr when the page
// cannot be opened).
KernelImcInfo* info() {
    static KernelImcInfo* page = nullptr;
    std::lock_guard<std::mutex> g(g_lock);
    if (page != nullptr) {
        return page;
    }
    const int fd = shmOpenUnit(KERNEL_IMC_INFO_NAME, O_RDWR | O_CREAT, 0600);
    if (fd < 0) {
        return nullptr;
    }
    if (ftruncate(fd, KERNEL_IMC_INFO_SIZE) != 0) {
        close(fd);
        return nullptr;
    }
    void* m = mmap(nullptr, KERNEL_IMC_INFO_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (m == MAP_FAILED) {
        return nullptr;
    }
    page = static_cast<KernelImcInfo*>(m);
    return page;
}

bool appOk(uintptr_t app) {
    return app < KERNEL_IMC_APPS;
}

// The mapping requests: the data page is opened (the kernel's own mapping), then the
// requester's semaphore is given.
void serveMappingRequests(MSG_Q_ID q) {
    char msg[KERNEL_IMC_MAPREQ_SIZE];
    for (;;) {
        if (msgQReceive(q, msg, sizeof msg, WAIT_FOREVER) != KERNEL_IMC_MAPREQ_SIZE) {
            taskDelay(1);
            continue;
        }
        uint32_t app = 0;
        std::memcpy(&app, msg, 4);
        char semName[KERNEL_IMC_MAPREQ_SIZE - 8 + 1] = {};
        std::memcpy(semName, msg + 8, sizeof semName - 1);
        char page[64];
        std::snprintf(page, sizeof page, "%s_%u", KERNEL_IMC_PAGE_BASE, app + 1);
        const int fd = appOk(app) ? shmOpenUnit(page, O_RDWR, 0) : -1;
        if (fd >= 0) {
            close(fd);
        }
        SEM_ID sem = semOpen(semName, SEM_TYPE_BINARY, SEM_EMPTY, SEM_Q_FIFO, 0);
        if (sem != nullptr) {
            semGive(sem);
            semClose(sem);
        }
    }
}

// The seven-word record whose address is the call's only argument word.
bool readRecord(const uintptr_t args[8], uintptr_t rec[7]) {
    uintptr_t word = 0;
    if (!kernelIfidOk(args, KIF_IMC) || !kernelArgWord(args, 0, &word) || word == 0) {
        return false;
    }
    std::memcpy(rec, reinterpret_cast<const void*>(word), 7 * sizeof(uintptr_t));
    return true;
}

intptr_t serviceHandCheck(const uintptr_t args[8]) {
    if (!kernelIfidOk(args, KIF_IMC) || !appOk(args[0]) || info() == nullptr) {
        return -1;
    }
    {
        std::lock_guard<std::mutex> g(g_lock);
        if (!g_serverStarted) {
            MSG_Q_ID q = msgQOpen(KERNEL_IMC_QUEUE_NAME, 4, KERNEL_IMC_MAPREQ_SIZE, MSG_Q_FIFO,
                                  OM_CREATE, nullptr);
            if (q == nullptr) {
                return -1;
            }
            std::thread(serveMappingRequests, q).detach();
            g_serverStarted = true;
        }
    }
    kernelSetResult(args, KERNEL_IMC_VERSION);
    return 0;
}

// words{&record}: mode, application, address of the application number, size, page address,
// page name, address of the key word.
intptr_t serviceShare(const uintptr_t args[8]) {
    uintptr_t rec[7];
    if (!readRecord(args, rec)) {
        return -1;
    }
    const uintptr_t app = rec[1];
    const char* name = reinterpret_cast<const char*>(rec[5]);
    KernelImcInfo* page = info();
    if (!appOk(app) || app != args[0] || name == nullptr || rec[3] == 0 || page == nullptr) {
        return -1;
    }
    KernelImcInfo::Page& p = page->page[app];
    std::snprintf(p.name, sizeof p.name, "%s", name);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    __atomic_store_n(&p.size, static_cast<uint32_t>(rec[3]), __ATOMIC_SEQ_CST);
    if (rec[6] != 0) {
        *reinterpret_cast<uint32_t*>(rec[6]) = static_cast<uint32_t>(app + 1);
    }
    kernelSetResult(args, 0);
    return 0;
}

// (application, address of the length word): 0 with the length, 0 while it has published none.
intptr_t serviceLength(const uintptr_t args[8]) {
    KernelImcInfo* page = info();
    if (!kernelIfidOk(args, KIF_IMC) || page == nullptr) {
        return -1;
    }
    uintptr_t app = 0;
    uintptr_t lengthAddr = 0;
    if (!kernelArgWord(args, 0, &app) || !kernelArgWord(args, 1, &lengthAddr) || !appOk(app) ||
        lengthAddr == 0) {
        return -1;
    }
    *reinterpret_cast<uint32_t*>(lengthAddr) =
        __atomic_load_n(&page->page[app].size, __ATOMIC_SEQ_CST);
    return 0;
}

// words{&record}: application, name, then the addresses of: own application index, offset there,
// the other application's index, offset there, size.
intptr_t serviceValue(const uintptr_t args[8]) {
    uintptr_t rec[7];
    if (!readRecord(args, rec)) {
        return -1;
    }
    const char* name = reinterpret_cast<const char*>(rec[1]);
    if (!appOk(rec[0]) || name == nullptr) {
        return -1;
    }
    KernelImcValue v{};
    {
        std::lock_guard<std::mutex> g(g_lock);
        auto it = values().find(name);
        if (it == values().end()) {
            return -1;
        }
        v = it->second;
    }
    // Both applications run this program: the value sits at the same place in either page.
    const uint32_t out[5] = {static_cast<uint32_t>(rec[0]), v.offset,
                             static_cast<uint32_t>(KERNEL_IMC_APPS - 1 - rec[0]), v.offset, v.size};
    for (int i = 0; i < 5; ++i) {
        if (rec[2 + i] != 0) {
            *reinterpret_cast<uint32_t*>(rec[2 + i]) = out[i];
        }
    }
    return 0;
}

}  // namespace

void kernelImcRegisterValue(const char* name, uint32_t offset, uint32_t size) {
    if (name == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> g(g_lock);
    values()[name] = KernelImcValue{offset, size};
}

void kernelServiceImc() {
    kernelRegisterService(KSYS_IMC_HANDCHECK, serviceHandCheck);
    kernelRegisterService(KSYS_IMC_SHARE, serviceShare);
    kernelRegisterService(KSYS_IMC_LENGTH, serviceLength);
    kernelRegisterService(KSYS_IMC_VALUE, serviceValue);
}
