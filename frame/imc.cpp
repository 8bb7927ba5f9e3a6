// Inter-application memory (see imc.h).
#include "frame/imc.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "frame/appl_param.h"
#include "frame/syslogx.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/kernel_ifid.h"
#include "platform/rtos/rtos.h"

namespace {

// Shares one data page per application and reads or writes named values in these pages. Start-up
// runs the hand check, publishes this application's page and then maps the other one if it is
// already published. A user then turns a name into a handle through the kernel and passes that
// handle to the access functions, which check it against the mapped pages each time. A page the
// other side publishes late is picked up in write_chk, so an access can block for some clock
// ticks.
constexpr const char* PAGE_BASE = "/shm/appdata";
constexpr const char* QUEUE_NAME = "/appdataQ";
// Layout of a request: two 32-bit words, application index and page size, then the semaphore name
// from byte 8 with its NUL.
constexpr int MAPREQ_SIZE = 72;
constexpr int WRITE_CHK_TICKS = 30;
constexpr int MAPPING_WAIT_S = 5;

// The data pages of both applications as mapped here (own one included), with their lengths.
std::atomic<uint8_t*> myRemoteAddrs[IMC_APPS] = {};
// A length is stored before its address. Code that finds a non-null address may therefore rely on
// the length, and new code must keep this order.
uint32_t myRemoteLens[IMC_APPS] = {};
uint8_t* infoPage = nullptr;

uint32_t app() {
    return RtpManUsr_getIndex();
}

// Adds the caller's index and the interface id that these calls share. The words array, and
// whatever its entries point to, must stay alive until the call returns.
intptr_t imcCall(unsigned number, uintptr_t result, uintptr_t n, const uintptr_t* words) {
    return rtpSyscall(number, app(), KIF_IMC, 0, result, n, reinterpret_cast<uintptr_t>(words));
}

// A page of the unit's shared memory, made (or joined) with its size and mapped; nullptr after
// the failure is logged.
uint8_t* createShareDevice(const char* name, uint32_t size, bool info) {
    const int fd = shmOpenUnit(name, O_RDWR | O_CREAT, 0600);
    if (fd < 0) {
        syslogx(LOG_ERR_P, "createShareDevice open error %s, (%d) (%s)", name, errno,
                strerror(errno));
        return nullptr;
    }
    // Both sides may create the object, whichever comes first. Setting the same size again leaves
    // the contents of an existing page as they are.
    if (ftruncate(fd, size) != 0) {
        if (info) {
            syslogx(LOG_ERR_P, "createShareDevice info struct truncate error %s, (%d)", name,
                    errno);
        } else {
            syslogx(LOG_ERR_P, "createShareDevice truncate error %s, (%d, 0x%08x)", name, errno,
                    size);
        }
        close(fd);
        return nullptr;
    }
    void* m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // errno is saved before close, which may change it. The mapping itself stays valid after the
    // descriptor is closed.
    const int err = errno;
    close(fd);
    if (m == MAP_FAILED) {
        if (info) {
            syslogx(LOG_ERR_P, "createShareDevice pImcMapAddresses error %s, (%d)", name, err);
        } else {
            syslogx(LOG_ERR_P, "createShareDevice map error %s, (%d, 0x%08x)", name, err, size);
        }
        return nullptr;
    }
    return static_cast<uint8_t*>(m);
}

// Asks the kernel to map the data page and waits until it has.
int callKernelMapping(uint32_t size) {
    char semName[64];
    // Application 0 gets "/appdataQSEM0". The index keeps the two applications from waking on each
    // other's answer, as they share one request queue.
    snprintf(semName, sizeof semName, "%sSEM%u", QUEUE_NAME, app());
    SEM_ID sem = semOpen(semName, SEM_TYPE_BINARY, SEM_EMPTY, SEM_Q_FIFO, OM_CREATE);
    MSG_Q_ID q = msgQOpen(QUEUE_NAME, 4, MAPREQ_SIZE, MSG_Q_FIFO, OM_CREATE, nullptr);
    if (sem == nullptr || q == nullptr) {
        syslogx(LOG_ERR_P, "callKernelMapping: queue error");
        if (sem != nullptr) {
            semClose(sem);
        }
        return -1;
    }
    char msg[MAPREQ_SIZE] = {};
    const uint32_t words[2] = {app(), size};
    memcpy(msg, words, sizeof words);
    // At most 63 characters are copied behind the 8 header bytes, so the last of the 72 bytes
    // remains 0 and ends the name.
    memcpy(msg + 8, semName, strnlen(semName, MAPREQ_SIZE - 9));
    int rc = 0;
    // The send has no time limit: with 4 requests already queued it blocks until one is taken out.
    // Just the wait for the answer is limited.
    if (msgQSend(q, msg, sizeof msg, WAIT_FOREVER, MSG_PRI_NORMAL) != OK) {
        syslogx(LOG_ERR_P, "callKernelMapping: queue send error");
        rc = -1;
    } else if (semTake(sem, MAPPING_WAIT_S * sysClkRateGet()) != OK) {
        // A kernel part that took the request and ended before it answered: the start goes on.
        syslogx(LOG_ERR_P, "callKernelMapping: no answer within %d s", MAPPING_WAIT_S);
        rc = -1;
    }
    msgQClose(q);
    semClose(sem);
    return rc;
}

// The offset is tested first, so the subtraction cannot wrap, as offs + size could. With 8192
// bytes mapped and offset 8188, size 4 fits and size 5 is refused.
bool mapped(uint32_t idx, uint32_t offs, uint32_t size) {
    return idx < IMC_APPS && myRemoteAddrs[idx].load() != nullptr && offs <= myRemoteLens[idx] &&
           size <= myRemoteLens[idx] - offs;
}

}  // namespace

int imc_HandCheck() {
    // The answer word just gives the kernel a place to write; success is judged by the call's
    // result alone.
    uintptr_t answer = 0;
    if (rtpSyscall(KSYS_IMC_HANDCHECK, app(), KIF_IMC, 0, reinterpret_cast<uintptr_t>(&answer)) !=
        0) {
        syslogx(LOG_CRIT_P, "imc_HandCheck %d: Handcheck failed", static_cast<int>(app()));
        return -1;
    }
    return 0;
}

int imc_init() {
    if (imc_HandCheck() != 0) {
        syslogx(LOG_ERR_P, "imc_init %d: Init failed, stop.", static_cast<int>(app()));
        return -1;
    }
    return 0;
}

// Pages already mapped are reused on a repeated call, while both kernel requests are made again.
// After a failure the mappings stay, so a retry continues with them.
int publishMyPage() {
    const uint32_t me = app();
    if (me >= IMC_APPS) {
        return -1;
    }
    char infoName[64];
    char pageName[64];
    snprintf(infoName, sizeof infoName, "%s_i", PAGE_BASE);
    // Page names count from 1: application 0 owns "/shm/appdata_1". mapOtherPages builds the same
    // name, so both places must change together.
    snprintf(pageName, sizeof pageName, "%s_%u", PAGE_BASE, me + 1);
    if (infoPage == nullptr) {
        infoPage = createShareDevice(infoName, IMC_INFO_PAGE_SIZE, true);
        if (infoPage == nullptr) {
            return -1;
        }
    }
    uint8_t* page = myRemoteAddrs[me].load();
    if (page == nullptr) {
        page = createShareDevice(pageName, IMC_DATA_PAGE_SIZE, false);
        if (page == nullptr) {
            return -1;
        }
        myRemoteLens[me] = IMC_DATA_PAGE_SIZE;
        myRemoteAddrs[me].store(page);
    }
    // The kernel must have answered the mapping request before the page is registered under its
    // name below.
    if (callKernelMapping(IMC_DATA_PAGE_SIZE) != 0) {
        return -1;
    }
    uint32_t appNumber = me;
    uint32_t key = 0;
    // The entries are addresses of locals in this function, which is sufficient because they are
    // used during the call. The order of the seven entries is the kernel's interface.
    const uintptr_t record[7] = {0,
                                 me,
                                 reinterpret_cast<uintptr_t>(&appNumber),
                                 IMC_DATA_PAGE_SIZE,
                                 reinterpret_cast<uintptr_t>(page),
                                 reinterpret_cast<uintptr_t>(pageName),
                                 reinterpret_cast<uintptr_t>(&key)};
    const uintptr_t words[1] = {reinterpret_cast<uintptr_t>(record)};
    // Starts as 1, so a call that succeeds without writing a result still counts as a failure.
    uintptr_t result = 1;
    if (imcCall(KSYS_IMC_SHARE, reinterpret_cast<uintptr_t>(&result), 1, words) != 0 ||
        result != 0) {
        return -1;
    }
    return 0;
}

// Returns 0 as well when the other page is not published yet; -1 means that a published page could
// not be opened or mapped. The own page is skipped, so publishMyPage has to provide it.
int mapOtherPages() {
    for (uint32_t other = 0; other < IMC_APPS; ++other) {
        if (other == app() || myRemoteAddrs[other].load() != nullptr) {
            continue;
        }
        uint32_t length = 0;
        const uintptr_t words[2] = {other, reinterpret_cast<uintptr_t>(&length)};
        if (imcCall(KSYS_IMC_LENGTH, 0, 2, words) != 0 || length == 0) {
            continue;  // not published yet: a later access maps it
        }
        char name[64];
        snprintf(name, sizeof name, "%s_%u", PAGE_BASE, other + 1);
        // Opened without O_CREAT, so that this side does not create an empty page in place of the
        // owner's. The size comes from the kernel's length answer.
        const int fd = shmOpenUnit(name, O_RDWR, 0);
        void* m =
            fd >= 0 ? mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
        // Holds the error of the open or of the mmap, whichever failed, before close can overwrite
        // it.
        const int err = errno;
        if (fd >= 0) {
            close(fd);
        }
        if (m == MAP_FAILED) {
            syslogx(LOG_ERR_P, "mapOtherPages map error %s, (%d, 0x%08x)", name, err, length);
            return -1;
        }
        myRemoteLens[other] = length;
        myRemoteAddrs[other].store(static_cast<uint8_t*>(m));
    }
    return 0;
}

int RtpManUsr_MapImcPages() {
    syslogx(LOG_ERR_P,
            "RtpManUsr_MapImcPages: Init function called, but CAPABILITY_IMC_SHMEM_SYNC is 0. "
            "Therefore bootup sync fails because Kernel is not part of IMC SYNC");
    // The order matters: each step runs only if the one before succeeded. A result of 0 does not
    // prove that the other page is mapped, since an unpublished page is not an error.
    if (imc_init() != 0 || publishMyPage() != 0 || mapOtherPages() != 0) {
        return -1;
    }
    return 0;
}

void imc_shutdown() {}

int RtpManUsr_getImcValue(const char* name, ImcValue* out) {
    // The kernel fills the five words through the record's pointers, in the order of ImcValue's
    // fields. The caller's structure is written on success alone, and a null out merely asks
    // whether the name exists.
    uint32_t w[5] = {};
    const uintptr_t record[7] = {app(),
                                 reinterpret_cast<uintptr_t>(name),
                                 reinterpret_cast<uintptr_t>(&w[0]),
                                 reinterpret_cast<uintptr_t>(&w[1]),
                                 reinterpret_cast<uintptr_t>(&w[2]),
                                 reinterpret_cast<uintptr_t>(&w[3]),
                                 reinterpret_cast<uintptr_t>(&w[4])};
    const uintptr_t words[1] = {reinterpret_cast<uintptr_t>(record)};
    const int rc = static_cast<int>(imcCall(KSYS_IMC_VALUE, 0, 1, words));
    if (rc == 0 && out != nullptr) {
        *out = ImcValue{w[0], w[1], w[2], w[3], w[4]};
    }
    return rc;
}

int imc_setup_read(const char* name, ImcReadHandle* handle) {
    ImcValue v{};
    if (name == nullptr || handle == nullptr || RtpManUsr_getImcValue(name, &v) != 0) {
        return -1;
    }
    // Index 0 or 1 selects one of the two pages; a larger one would reach outside the address
    // table. The offset is not checked until the handle is used.
    if (v.idxB > 1) {
        syslogx(LOG_ERR_P, "imc_setup_read: RTP_IDX exceeded: %d", static_cast<int>(v.idxB));
        return -1;
    }
    *handle = ImcReadHandle{v.idxB, v.offsB};
    return 0;
}

int imc_setup_write(const char* name, ImcWriteHandle* handle) {
    ImcValue v{};
    if (name == nullptr || handle == nullptr) {
        syslogx(LOG_ERR_P, "imc_setup_write: NULLPR 0x%08x 0x%08x 0x%08x 0x%08x",
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(name)),
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(handle)), 0u, 0u);
        return -1;
    }
    if (RtpManUsr_getImcValue(name, &v) != 0) {
        return -1;
    }
    if (v.idxA > 1 || v.idxB > 1) {
        syslogx(LOG_ERR_P, "imc_setup_write: RTP_IDX exceeded: %d",
                static_cast<int>(v.idxA > 1 ? v.idxA : v.idxB));
        return -1;
    }
    // Both offsets must fall in the same 8192-byte section. 0x0010 and 0x1FF0 are both in section
    // 0 and pass; 0x1FF0 and 0x2000 are in sections 0 and 1 and are refused.
    if (v.offsA / IMC_DATA_PAGE_SIZE != v.offsB / IMC_DATA_PAGE_SIZE) {
        syslogx(LOG_ERR_P,
                "imc_setup_write: RTP_IDXs not in same section: A:Idx:%d A:Offs:0x%08x B:Idx%d "
                "B:Offs:0x%08x",
                static_cast<int>(v.idxA), v.offsA, static_cast<int>(v.idxB), v.offsB);
        return -1;
    }
    *handle = ImcWriteHandle{v.idxA, v.offsA, v.idxB, v.offsB};
    return 0;
}

int write_chk(uint32_t idxA, uint32_t idxB) {
    if (idxA >= IMC_APPS || idxB >= IMC_APPS) {
        return -1;
    }
    // Makes 31 attempts with 30 one-tick delays between them. When both pages are mapped, the
    // first attempt returns without a delay.
    for (int tick = 0;; ++tick) {
        // The other application may publish its page after this one started.
        mapOtherPages();
        if (myRemoteAddrs[idxA].load() != nullptr && myRemoteAddrs[idxB].load() != nullptr) {
            return 0;
        }
        if (tick == WRITE_CHK_TICKS) {
            break;
        }
        taskDelay(1);
    }
    syslogx(LOG_ERR_P,
            "write_chk: invalid: app[%d] myRemoteAddrs[%d]=0x%08x or app[%d] "
            "myRemoteAddrs[%d]=0x%08x",
            static_cast<int>(app()), static_cast<int>(idxA),
            static_cast<unsigned>(reinterpret_cast<uintptr_t>(myRemoteAddrs[idxA].load())),
            static_cast<int>(app()), static_cast<int>(idxB),
            static_cast<unsigned>(reinterpret_cast<uintptr_t>(myRemoteAddrs[idxB].load())));
    return -1;
}

// write_chk has to come before the range checks, since it may be what maps the page. The copy as a
// whole is not atomic, so a reader can see a mix of old and new bytes; a single word that must
// arrive whole goes through imc_set_atomic_u32.
int imc_write(const ImcWriteHandle* handle, const void* data, uint32_t size) {
    if (handle == nullptr || data == nullptr || write_chk(handle->idxA, handle->idxB) != 0 ||
        !mapped(handle->idxA, handle->offsA, size) || !mapped(handle->idxB, handle->offsB, size)) {
        return -1;
    }
    // The fences keep the copies from being reordered with memory accesses before and after them.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    memcpy(myRemoteAddrs[handle->idxA].load() + handle->offsA, data, size);
    memcpy(myRemoteAddrs[handle->idxB].load() + handle->offsB, data, size);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return 0;
}

int imc_set_atomic_u32(const ImcWriteHandle* handle, uint32_t value) {
    // The OR joins the low bits of both offsets: 8 | 6 = 14 leaves remainder 2 and is refused.
    // Mappings start on a page boundary, so an aligned offset gives an aligned address. Testing
    // this first avoids waiting for a handle that cannot work.
    if (handle == nullptr || (handle->offsA | handle->offsB) % 4 != 0 ||
        write_chk(handle->idxA, handle->idxB) != 0 || !mapped(handle->idxA, handle->offsA, 4) ||
        !mapped(handle->idxB, handle->offsB, 4)) {
        return -1;
    }
    // Each store is atomic by itself, but the pair is not: for a moment the first place has the
    // new value and the second the old one.
    for (const auto& [idx, offs] :
         {std::pair{handle->idxA, handle->offsA}, std::pair{handle->idxB, handle->offsB}}) {
        __atomic_store_n(reinterpret_cast<uint32_t*>(myRemoteAddrs[idx].load() + offs), value,
                         __ATOMIC_SEQ_CST);
    }
    return 0;
}

int imc_get_atomic_u32(const ImcReadHandle* handle, uint32_t* value) {
    // The same index is passed twice, so the wait ends when the page being read is mapped. A read
    // can therefore block like a write.
    if (handle == nullptr || value == nullptr || handle->offs % 4 != 0 ||
        write_chk(handle->idx, handle->idx) != 0 || !mapped(handle->idx, handle->offs, 4)) {
        return -1;
    }
    *value = __atomic_load_n(
        reinterpret_cast<const uint32_t*>(myRemoteAddrs[handle->idx].load() + handle->offs),
        __ATOMIC_SEQ_CST);
    return 0;
}
