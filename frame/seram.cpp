// Calibration memory.
//
// Every range from outside (XCP addresses and lengths) is tested without overflow:
// length <= size && address <= size - length.
#include "frame/seram.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "frame/appl_param.h"
#include "frame/checksum.h"
#include "frame/seram_peers.h"
#include "frame/syslogx.h"
#include "platform/kernel/kernel.h"
#include "platform/rtos/rtos.h"

// Holds the calibration memory in one byte array, seramArea, addressed by offsets from its start,
// so that outside requests become a range test followed by a copy or a checksum. seramInitialize
// has to run first: it fills SeramInfo, loads the stored dataset into the working page, checks EPK
// and CRC and then copies it to the reference page. Switching pages changes seramActiveOffset and
// moves no data. Online changes enter through seramDownload, reach the reference page by
// seramCopyWorkToRefpage and reach storage by seramCopyRefToFlashpage, which runs in its own task.
// Page files are a separate path with a checksummed 256-byte header.
SeramInfoT SeramInfo;
uint32_t seramErrorToggle = 0;

namespace {

// Call numbers handed to rtpSyscall: the first writes a dataset to storage, the second reads one
// back. They must match the numbers the kernel side answers to.
constexpr unsigned kSysStore = 2688;
constexpr unsigned kSysLoad = 2689;
constexpr uint32_t kErrorPattern = 0x7F7F7F7F;

// The header length is also written into the header as the data offset, and the loader seeks to
// the offset it reads there rather than to this constant.
constexpr uint32_t kFileHeader = 256;
constexpr uint32_t kFileMagic = 0x53455241;
constexpr uint32_t kFileVersion = 0x01000000;
constexpr uint32_t kFileBlockType = 0x4453414D;
// A file that begins with these 22 characters has no header; seram_LoadFromFile then reads it from
// byte 0 as plain page data.
constexpr const char* kMarker = "SERAM_START_AREA_DUMMY";

// Functions of other modules, reached through pointers that may be null. Each is tested before its
// call, so a module that is absent just drops its step. They have to be set before
// seramInitialize, or the shell command is not registered.
SeramPeers peers;

// One store at a time, on a snapshot taken when it is requested.
std::atomic<bool> storeBusy{false};
// Owned by whoever set storeBusy. It may be written only between winning that flag and clearing
// it, because the store task reads it without any other lock.
uint8_t storeSnapshot[SERAM_DATASET_SIZE];

const char* builtinEpk() {
    // The layout is searched on the first call only; later calls return the same pointer.
    static const char* epk = calLayoutFind("EPKID_FOR_APP")->defText;
    return epk;
}

// Testing length first keeps the subtraction from wrapping. With an area of 0x70000, address
// 0x6FFF0 and length 0x10 pass, while length 0x11 fails because 0x6FFF0 exceeds 0x6FFEF. A zero
// length passes even at address 0x70000.
bool inArea(uint32_t virt, uint32_t length) {
    return length <= SERAM_AREA_SIZE && virt <= SERAM_AREA_SIZE - length;
}

// The range and its end lie inside the area, the end itself counting as outside.
bool inAreaEndExclusive(uint32_t virt, uint32_t length) {
    // Stricter than inArea by one byte: address 0x6FFF0 with length 0x10 is refused here because
    // the range would end exactly at 0x70000. Writes and page copies use this form, reads and
    // checksums the other.
    return length < SERAM_AREA_SIZE && virt < SERAM_AREA_SIZE - length;
}

// For log messages only: the upper half of a 64-bit pointer is dropped, so the result must not be
// turned back into a pointer.
uint32_t low32(const void* p) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

SeramRegion region(uint32_t virtStart, uint32_t size) {
    return {seramArea + virtStart, seramArea + virtStart + size, virtStart, virtStart + size, size};
}

// Assembled byte by byte, so the result depends neither on the alignment of p nor on the byte
// order of the processor. Bytes 34 12 give 0x1234.
uint16_t rd16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
uint32_t rd32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
void wr32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Starts from all ones and returns the register as it stands, without the final inversion of the
// usual CRC-32. Writer and loader of page files both go through here, so they agree.
uint32_t jamcrc(const uint8_t* data, uint32_t length) {
    uint32_t crc = 0xFFFFFFFFu;
    crc32_update(data, length, &crc);
    return crc;
}

// The EPK of a dataset image compared with the built-in one, bounded to its 33 bytes.
bool epkMatches(const uint8_t* image) {
    const char* loaded = reinterpret_cast<const char*>(image + SERAM_EPK_OFFSET);
    // strnlen gives 33 when no terminator is found, and the test n < 33 then refuses the image. An
    // EPK can therefore have 32 characters at most, and the comparison never reads past its field.
    size_t n = strnlen(loaded, SERAM_EPK_SIZE);
    return n < SERAM_EPK_SIZE && n == std::strlen(builtinEpk()) &&
           std::memcmp(loaded, builtinEpk(), n) == 0;
}

void fillInfo() {
    SeramInfo.area = region(0, SERAM_AREA_SIZE);
    SeramInfo.refPage = region(SERAM_REF_START, SERAM_PAGE_SIZE);
    SeramInfo.refPayload = region(SERAM_REF_START, SERAM_PAYLOAD_SIZE);
    SeramInfo.workPage = region(SERAM_WORK_START, SERAM_PAGE_SIZE);
    SeramInfo.workPayload = region(SERAM_WORK_START, SERAM_PAYLOAD_SIZE);
    SeramInfo.signalPage = region(SERAM_SIG_START, SERAM_SIG_SIZE);
    SeramInfo.adaptPage = region(SERAM_ADAPT_START, SERAM_ADAPT_SIZE);
    SeramInfo.adaptVolatilePage = region(SERAM_ADAPTV_START, SERAM_ADAPTV_SIZE);
    SeramInfo.epk = builtinEpk();
    SeramInfo.workOffset = SERAM_WORK_START;
    SeramInfo.epkOffset = SERAM_EPK_OFFSET;
}

// Body of the store task. It completes the snapshot with its CRC, mirrors the CRC into the
// reference page, writes the snapshot to storage, reports the result and finally frees the
// snapshot for the next request.
void storeTask(void (*done)(int32_t, void*), void* context) {
    syslogx(LOG_INFO_P, "seramTask started");
    // Computed over the snapshot, not over the live page, so the stored data and their CRC belong
    // together even if the page changes meanwhile. The low byte goes first, as rd16 expects when
    // seramInitialize checks it at the next start.
    uint16_t crc = crc16_ibm_accu(storeSnapshot, SERAM_PAYLOAD_SIZE, 0);
    storeSnapshot[SERAM_PAYLOAD_SIZE] = static_cast<uint8_t>(crc & 0xFF);
    storeSnapshot[SERAM_PAYLOAD_SIZE + 1] = static_cast<uint8_t>(crc >> 8);
    // Gives the reference page the new CRC too, which seramGetRefPageActCrc then returns. This
    // happens before the write to storage, so it stays even when that write fails. Four bytes are
    // copied: the CRC and the two bytes after it.
    std::memcpy(seramArea + SERAM_REF_START + SERAM_PAYLOAD_SIZE,
                storeSnapshot + SERAM_PAYLOAD_SIZE, 4);
    intptr_t rc =
        rtpSyscall(kSysStore, 1, reinterpret_cast<uintptr_t>(storeSnapshot), SERAM_DATASET_SIZE);
    if (rc == -1) {
        SYSLOGX_FLOOD(LOG_ERR_P, "seramWriteRefPageToMedia() failed to store RefPage");
    }
    // Runs in the store task, not in the task that asked for the store. storeBusy is still set
    // here, so a new store requested from inside the callback is refused.
    if (done != nullptr) {
        done(rc == -1 ? -1 : 0, context);
    }
    syslogx(LOG_INFO_P, "seramTask ends now");
    storeBusy.store(false);
}

// The arguments of a page file's store or load: a path, a buffer, no more than a page.
bool pageFileArgsOk(const char* function, const char* path, const void* data, uint32_t size) {
    if (path == nullptr) {
        syslogx(LOG_ERR_P, "%s: NULL file path pointer", function);
        return false;
    }
    // The limit is the whole page, not the payload, so a caller may also pass the bytes that
    // follow the payload.
    if (size > SERAM_PAGE_SIZE) {
        syslogx(LOG_CRIT_P, "%s: Buffer (%u bytes) bigger than the DataPage (%u bytes)!", function,
                size, SERAM_PAGE_SIZE);
        return false;
    }
    // A null buffer is refused without a log entry, unlike the two cases above.
    return data != nullptr;
}

}  // namespace

void seram_setPeers(const SeramPeers& p) {
    peers = p;
}
const SeramPeers& seram_peers() {
    return peers;
}

uint8_t seramInitialize() {
    fillInfo();
    if (SeramInfo.refPage.size != SeramInfo.workPage.size) {
        syslogx(LOG_CRIT_P, "seramInitialize: Seram DATA/REF size different, reprogram the ECU");
        return 0;
    }
    // The dataset is loaded into the working page so that the reference page keeps its default
    // data until the loaded image has passed both checks. Loading straight into the reference page
    // would destroy the fallback.
    uint8_t* work = seramArea + SERAM_WORK_START;
    uint8_t* ref = seramArea + SERAM_REF_START;
    bool ok = false;
    if (rtpSyscall(kSysLoad, 1, reinterpret_cast<uintptr_t>(work), SERAM_DATASET_SIZE) == -1) {
        syslogx(LOG_ERR_P, "syscall() returned an error while initializing RefPage");
        syslogx(LOG_CRIT_P, "seramReadRefpageBin() cannot load RefPage. Use default data");
    } else if (!epkMatches(work)) {
        // Room for four output characters for each of the 33 bytes plus a terminator, 133 in all,
        // since the bytes found may not be printable.
        char found[4 * 33 + 1];
        syslogx(LOG_CRIT_P, "SERAM: EPK does not match, use default data '%s' vs '%s'",
                builtinEpk(), syslogx_printable(work + SERAM_EPK_OFFSET, 33, found, sizeof found));
    } else {
        // Kept even when the comparison below fails, so seramGetRefPageInitialCrc then returns the
        // computed value and not the stored one. If loading or the EPK test fails, this line is
        // not reached and the field keeps its former value.
        SeramInfo.initialCrc = crc16_ibm_accu(work, SERAM_PAYLOAD_SIZE, 0);
        if (SeramInfo.initialCrc != rd16(work + SERAM_PAYLOAD_SIZE)) {
            syslogx(LOG_CRIT_P, "SERAM: Refpage corrupted (Wrong CRC)");
        } else {
            ok = true;
        }
    }
    if (!ok) {
        syslogx(LOG_CRIT_P, "SERAM: Please reprogram the dataset in order to start the ECU");
        // The working page may hold a rejected or partly loaded image, so its payload is
        // overwritten with the defaults. The return of 0 comes before the reference page is made
        // active and before the shell command is registered.
        std::memcpy(work, ref, SERAM_PAYLOAD_SIZE);
        return 0;
    }
    // Copies the dataset with its stored CRC, not just the payload, so the reference page can be
    // checked later against the bytes that came with it.
    std::memcpy(ref, work, SERAM_DATASET_SIZE);
    seramSetRefpageActive();
    // The scrutineering shell command, once its module is part of the build.
    if (peers.seram_registerShell != nullptr) {
        // A failed registration makes the whole start report 0, although the dataset is loaded and
        // active by then.
        return peers.seram_registerShell() != 0 ? 1 : 0;
    }
    return 1;
}

const char* seramGetEPKPtr() {
    return builtinEpk();
}
uint32_t seramGetEPKOffset() {
    return SERAM_EPK_OFFSET;
}
uint8_t* seramGetActivePage() {
    // The pointer belongs to the page active at this moment. After a page switch it still points
    // to the old page, so it should be fetched again rather than kept.
    return seramArea + seramActiveOffset.load();
}
uint16_t seramGetRefPageInitialCrc() {
    return SeramInfo.initialCrc;
}
uint16_t seramGetRefPageActCrc() {
    // Reads the CRC stored behind the payload and computes nothing. It shows changes to the page
    // only after a store or a copy has brought a new CRC there.
    return rd16(seramArea + SERAM_REF_START + SERAM_PAYLOAD_SIZE);
}
uint8_t seramGetRefPageActive() {
    // The reference page lies at offset 0, so an active offset of 0 identifies it.
    return seramActiveOffset.load() == 0 ? 1 : 0;
}
void seramGetCARID(uint8_t out[16]) {
    // Copies exactly 16 bytes from the active calibration and adds no terminator.
    std::memcpy(out, calact_CARID(), 16);
}
void seramGetENGID(uint8_t out[16]) {
    std::memcpy(out, calact_ENGID(), 16);
}

uint32_t seramGetVirtualRefpageAddr() {
    return SERAM_REF_START;
}
uint32_t seramGetRefpageSize() {
    return SERAM_PAGE_SIZE;
}
uint32_t seramGetVirtualWorkpageAddr() {
    return SERAM_WORK_START;
}
uint32_t seramGetWorkpageSize() {
    return SERAM_PAGE_SIZE;
}
uint32_t seramGetVirtualSignalpageAddr() {
    return SERAM_SIG_START;
}
uintptr_t seramGetSignalpageAddr() {
    return reinterpret_cast<uintptr_t>(seramArea + SERAM_SIG_START);
}
uint32_t seramGetSignalpageSize() {
    return SERAM_SIG_SIZE;
}
uint32_t seramGetVirtualAdaptAddr() {
    return SERAM_ADAPT_START;
}
uintptr_t seramGetAdaptAddr() {
    return reinterpret_cast<uintptr_t>(seramArea + SERAM_ADAPT_START);
}
uint32_t seramGetAdaptSize() {
    return SERAM_ADAPT_SIZE;
}
uint32_t seramGetVirtualAdaptVolatileAddr() {
    return SERAM_ADAPTV_START;
}
uintptr_t seramGetAdaptVolatileAddr() {
    return reinterpret_cast<uintptr_t>(seramArea + SERAM_ADAPTV_START);
}
uint32_t seramGetAdaptVolatileSize() {
    return SERAM_ADAPTV_SIZE;
}

uint8_t seramVirtualAddrIsRefpage(uint32_t v) {
    // No lower bound is needed, because the page starts at 0 and the address is unsigned.
    return v < SERAM_REF_START + SERAM_PAGE_SIZE;
}
uint8_t seramVirtualAddrIsWorkpage(uint32_t v) {
    return v >= SERAM_WORK_START && v < SERAM_WORK_START + SERAM_PAGE_SIZE;
}
uint8_t seramVirtualAddrIsSignalpage(uint32_t v) {
    return v >= SERAM_SIG_START && v < SERAM_SIG_START + SERAM_SIG_SIZE;
}
uint8_t seramVirtualAddrIsAdaptpage(uint32_t v) {
    return v >= SERAM_ADAPT_START && v < SERAM_ADAPT_START + SERAM_ADAPT_SIZE;
}
uint8_t seramVirtualAddrIsAdaptVolatilepage(uint32_t v) {
    return v >= SERAM_ADAPTV_START && v < SERAM_ADAPTV_START + SERAM_ADAPTV_SIZE;
}

void seramSetRefpageActive() {
    // A single atomic store, so a reader sees either the old page or the new one. The contents of
    // both pages stay as they are.
    seramActiveOffset.store(0);
    syslogx(LOG_INFO_P, "SERAM: REFPAGE ACTIVE");
}

void seramSetWorkpageActive() {
    seramActiveOffset.store(SERAM_WORK_START);
    syslogx(LOG_INFO_P, "SERAM: WORKPAGE ACTIVE");
}

// Copies out of any page, the reference page included. A refusal leaves the destination untouched
// and returns 0.
uint8_t seramReadMemory(uint8_t* destination, uint32_t virt, uint32_t length) {
    if (destination == nullptr || !inArea(virt, length)) {
        SYSLOGX_FLOOD(LOG_ERR_P,
                      "seramReadMemory(): Access denied, requested virtual address: 0x%x, actual "
                      "address: 0x%x, size: 0x%x",
                      virt, low32(seramArea) + virt, length);
        return 0;
    }
    std::memcpy(destination, seramArea + virt, length);
    return 1;
}

uint8_t seramDownload(uint32_t virt, const uint8_t* source, uint32_t length) {
    // Validate first: a refused download changes nothing, not even the computed channels.
    if (source == nullptr || !inAreaEndExclusive(virt, length))
        return 0;
    // Online changes never touch the reference page (it starts at 0, so any range that reaches
    // into it starts in it).
    if (seramVirtualAddrIsRefpage(virt))
        return 0;
    // Matches only a download that begins exactly at the start of the active page. As reference
    // addresses were refused above, this means the working page is active and the address is
    // 0x20000. The scheduler is stopped before the copy so that it does not run on a half-written
    // page.
    if (virt == seramActiveOffset.load()) {
        syslogx(LOG_DEBUG_P, "seramDownload(): stopped AWM scheduler due to CalPage download");
        if (peers.awm_man_stop != nullptr)
            peers.awm_man_stop();
    }
    std::memcpy(seramArea + virt, source, length);
    // Called after the copy, so the area already holds the new data when the other module is told.
    if (seramVirtualAddrIsAdaptVolatilepage(virt) && peers.awm_man_dwnl_adj_data != nullptr) {
        peers.awm_man_dwnl_adj_data(source, seramArea + virt, static_cast<uint16_t>(length));
    }
    return 1;
}

uint8_t seramCopyPage(uint32_t destinationVirt, uint32_t sourceVirt, uint32_t length) {
    if (!inAreaEndExclusive(sourceVirt, length)) {
        SYSLOGX_FLOOD(LOG_ERR_P, "seramCopyPage(0x%08x,0x%08x,0x%08x) called!", destinationVirt,
                      sourceVirt, length);
        return 0;
    }
    if (!inAreaEndExclusive(destinationVirt, length))
        return 0;
    // memmove, because the caller chooses both ranges and they may overlap. Unlike seramDownload,
    // this function accepts the reference page as destination.
    std::memmove(seramArea + destinationVirt, seramArea + sourceVirt, length);
    return 1;
}

uint8_t seramVirtualAddrRangeIsReadAccessAllowed(uint32_t virt, uint32_t length) {
    return inArea(virt, length) ? 1 : 0;
}

// A refused range gives 0, which can also be a real checksum. Callers that must tell the two apart
// can ask seramVirtualAddrRangeIsReadAccessAllowed first, as it applies the same test.
uint16_t seramBuildChksum(uint32_t virt, uint32_t length) {
    if (!inArea(virt, length)) {
        SYSLOGX_FLOOD(LOG_ERR_P,
                      "seramBuildChksum(): Access denied: virt. address: 0x%x, actual addressFrom: "
                      "0x%x, size: 0x%x",
                      virt, low32(seramArea) + virt, length);
        return 0;
    }
    return crc16_ccitt(seramArea + virt, length);
}

uint16_t seramChksumM16byAdd8(uint32_t virt, uint32_t length) {
    if (!inArea(virt, length)) {
        SYSLOGX_FLOOD(LOG_ERR_P,
                      "seramChksumM16byAdd8(): Access denied: virt. address: 0x%x, actual "
                      "addressFrom: 0x%x, size: 0x%x",
                      virt, low32(seramArea) + virt, length);
        return 0;
    }
    // The sum cannot overflow: 0x70000 bytes of 255 give about 117 million. The result is the sum
    // modulo 65536, so 300 bytes of 0xFF add up to 76500 and return 10964.
    uint32_t sum = 0;
    for (uint32_t i = 0; i < length; ++i)
        sum += seramArea[virt + i];
    return static_cast<uint16_t>(sum);
}

uint8_t seramCopyRefToFlashpage(void (*done)(int32_t result, void* context), void* context) {
    // exchange tests and sets the flag in one step, so of two simultaneous requests only one gets
    // the snapshot.
    if (storeBusy.exchange(true)) {
        SYSLOGX_FLOOD(LOG_ERR_P, "seramCopyRefToFlashpage: a store is still running, refused");
        return 0;
    }
    std::memcpy(storeSnapshot, seramArea + SERAM_REF_START, SERAM_DATASET_SIZE);
    // A return of 1 means only that the task was started; the outcome of the store arrives through
    // done. The context pointer is passed on as it is, so its target must stay valid until then.
    TASK_ID tid =
        taskSpawn("r_seram", 140, VX_FP_TASK, 4096, [done, context] { storeTask(done, context); });
    if (tid == TASK_ID_NULL) {
        // No task will run to clear the flag, so it is cleared here; otherwise every later store
        // would be refused.
        storeBusy.store(false);
        SYSLOGX_FLOOD(LOG_ERR_P, "seramCopyRefToFlashpage: taskSpawn errno %#x",
                      static_cast<unsigned>(errnoGet()));
        return 0;
    }
    return 1;
}

uint8_t seramCopyWorkToRefpage() {
    // The whole page is copied, with whatever CRC the working page holds. After online changes
    // that CRC may not fit the data until seramCopyRefToFlashpage computes a new one.
    std::memmove(seramArea + SERAM_REF_START, seramArea + SERAM_WORK_START, SERAM_PAGE_SIZE);
    return 1;
}

uint8_t seramCopyRefToWorkpage() {
    std::memmove(seramArea + SERAM_WORK_START, seramArea + SERAM_REF_START, SERAM_PAGE_SIZE);
    return 1;
}

// Checks a dataset image in a caller's buffer without changing anything. The sizes come first,
// because the EPK and CRC reads rely on them. Results are -1 for a null buffer, -2 for sizes, -3
// for the EPK, -4 for the CRC and 0 when all fit.
int32_t seram_CheckDataValidity(const uint8_t* buffer, uint32_t bufferSize, uint32_t dataSize) {
    if (buffer == nullptr) {
        syslogx(LOG_ERR_P, "seram_CheckDataValidity: pBuffer is NULL");
        return -1;
    }
    // The buffer must hold the data plus four bytes, the CRC being in the first two. The first
    // test prevents a wrap: a data size of 0xFFFFFFFC plus 4 would become 0 and match an empty
    // buffer.
    if (dataSize > UINT32_MAX - 4 || bufferSize != dataSize + 4) {
        syslogx(LOG_ERR_P, "seram_CheckDataValidity: BufferSize and DataSize inconsistent");
        return -2;
    }
    if (dataSize != SERAM_PAYLOAD_SIZE) {
        syslogx(LOG_ERR_P, "seram_CheckDataValidity: Datasize shall be %u, not %u",
                SERAM_PAYLOAD_SIZE, dataSize);
        return -2;
    }
    if (!epkMatches(buffer)) {
        char found[4 * 33 + 1];
        syslogx(
            LOG_ERR_P, "seram_CheckDataValidity: EPK does not match, expected: '%s' found: '%s'",
            builtinEpk(), syslogx_printable(buffer + SERAM_EPK_OFFSET, 33, found, sizeof found));
        return -3;
    }
    uint16_t computed = crc16_ibm_accu(buffer, dataSize, 0);
    uint16_t stored = rd16(buffer + dataSize);
    if (computed != stored) {
        syslogx(LOG_ERR_P,
                "seram_CheckDataValidity: Data corrupted (Wrong CRC) read 0x%04x, expect 0x%04x",
                stored, computed);
        return -4;
    }
    return 0;
}

int32_t seram_StoreToFile(const char* path, const uint8_t* data, uint32_t size) {
    if (!pageFileArgsOk("seram_StoreToFile", path, data, size))
        return -1;
    uint8_t head[kFileHeader];
    // Sets every byte, so the gaps between the fields have a fixed value and the header CRC does
    // not depend on stack contents.
    std::memset(head, 0x40, sizeof head);
    // The fields are little-endian words: 4 magic, 8 version, 12 number of entries, 16 data
    // offset, 20 data size, 24 block type, 28 data CRC. The EPK text starts at 128.
    wr32(head + 4, kFileMagic);
    wr32(head + 8, kFileVersion);
    wr32(head + 12, 1);
    wr32(head + 16, kFileHeader);
    wr32(head + 20, size);
    wr32(head + 24, kFileBlockType);
    wr32(head + 28, jamcrc(data, size));
    const char* epk = builtinEpk();
    size_t len = std::strlen(epk);
    if (len >= 128) {
        syslogx(LOG_WARN_P, "seram_StoreToFile: EPK size excedeed (%u) truncated to %u",
                static_cast<unsigned>(len), 127u);
        // With 127 characters the terminator lands on byte 255, the last one of the header.
        len = 127;
    }
    std::memcpy(head + 128, epk, len);
    head[128 + len] = 0;
    head[255] = 0;
    // Has to come last, since it covers the 252 bytes from offset 4 to the end. A field changed
    // after this line would make the loader refuse the file.
    wr32(head, jamcrc(head + 4, kFileHeader - 4));
    FILE* f = std::fopen(path, "wb");
    if (f == nullptr) {
        syslogx(LOG_ERR_P, "seram_StoreToFile: fopen() failed on %s", path);
        return -1;
    }
    int32_t rc = 0;
    size_t n = std::fwrite(head, 1, kFileHeader, f);
    if (n != kFileHeader) {
        syslogx(LOG_WARN_P,
                "seram_StoreToFile: fwrite() Head size mismatch! writen=0x%x expected=0x%x",
                static_cast<unsigned>(n), kFileHeader);
        rc = -1;
    } else if ((n = std::fwrite(data, 1, size, f)) != size) {
        syslogx(LOG_WARN_P,
                "seram_StoreToFile: fwrite() Data size mismatch! writen=0x%x expected=0x%x",
                static_cast<unsigned>(n), size);
        rc = -1;
    }
    // Buffered data reach the disk only at the flush: a full disk shows there.
    const int flushed = std::fflush(f) == 0 ? 0 : errno;
    // The file is closed whatever happened before, and the first error is the one reported. If a
    // write has already failed and been logged, rc is -1 and no second message follows.
    const int closed = std::fclose(f) == 0 ? 0 : errno;
    if (rc == 0 && (flushed != 0 || closed != 0)) {
        syslogx(LOG_ERR_P, "seram_StoreToFile: writing %s failed (%s)", path,
                std::strerror(flushed != 0 ? flushed : closed));
        rc = -1;
    }
    return rc;
}

// Checks a page file step by step and reads the data only once the header fits. The data CRC can
// be tested only after reading, so a mismatch returns -1 with the buffer already overwritten. The
// EPK in the header is not compared here; seram_CheckDataValidity does that on a dataset image.
int32_t seram_LoadFromFile(const char* path, uint8_t* data, uint32_t size, uint8_t* refresh) {
    if (!pageFileArgsOk("seram_LoadFromFile", path, data, size))
        return -1;
    FILE* f = std::fopen(path, "r");
    if (f == nullptr) {
        syslogx(LOG_ERR_P, "seram_LoadFromFile: fopen() failed on %s", path);
        return -1;
    }
    int32_t rc = -1;
    uint8_t head[kFileHeader];
    size_t n = std::fread(head, 1, kFileHeader, f);
    uint32_t v = 0;
    if (n != kFileHeader) {
        syslogx(LOG_WARN_P,
                "seram_LoadFromFile: fread() Head size mismatch! read=0x%x expected=0x%x",
                static_cast<unsigned>(n), kFileHeader);
    } else if (std::memcmp(head, kMarker, 22) == 0) {
        syslogx(LOG_INFO_P,
                "seram_LoadFromFile: dummy marker found; ignore header checks and refresh RP");
        // Set before the data are read, so it can be 1 even when the load then fails. It is never
        // set to 0 here, so the caller has to do that beforehand.
        if (refresh != nullptr)
            *refresh = 1;
        // The bytes read as a header are really the first 256 bytes of the page, so reading starts
        // over from the beginning.
        std::rewind(f);
        n = std::fread(data, 1, size, f);
        if (n != size) {
            syslogx(LOG_WARN_P,
                    "seram_LoadFromFile: fread() Data size mismatch! read=0x%x expected=0x%x",
                    static_cast<unsigned>(n), size);
        } else {
            rc = 0;
        }
    } else if ((v = jamcrc(head + 4, kFileHeader - 4)) != rd32(head)) {
        syslogx(LOG_WARN_P,
                "seram_LoadFromFile: fread() Head CRC32 invalid! computed=0x%x expected=0x%x", v,
                rd32(head));
    } else if (rd32(head + 4) != kFileMagic) {
        syslogx(LOG_WARN_P,
                "seram_LoadFromFile: fread() Head MAGIC invalid! read=0x%x expected=0x%x - This is "
                "not a SERAM file",
                rd32(head + 4), kFileMagic);
    } else if (rd32(head + 8) != kFileVersion) {
        syslogx(LOG_WARN_P,
                "seram_LoadFromFile: fread() Head VERSION invalid! read=0x%x expected=0x%x",
                rd32(head + 8), kFileVersion);
    } else if (rd32(head + 12) != 1) {
        syslogx(LOG_CRIT_P, "seram_LoadFromFile: Only on entry allowed yet, decriptor says %u",
                rd32(head + 12));
    } else if (rd32(head + 24) != kFileBlockType) {
        syslogx(LOG_WARN_P,
                "seram_LoadFromFile: fread() Block TYPE invalid! read=0x%x expected=0x%x - This is "
                "not a DATASET",
                rd32(head + 24), kFileBlockType);
    } else if (rd32(head + 20) != size) {
        syslogx(LOG_WARN_P,
                "seram_LoadFromFile: Descriptor: Data size mismatch! Descriptor=0x%x expected=0x%x",
                rd32(head + 20), size);
    } else if (std::fseek(f, static_cast<long>(rd32(head + 16)), SEEK_SET) != 0) {
        syslogx(LOG_WARN_P, "seram_LoadFromFile: fseek() fails to reach position 0x%x",
                rd32(head + 16));
    } else if ((n = std::fread(data, 1, size, f)) != size) {
        syslogx(LOG_WARN_P,
                "seram_LoadFromFile: fread() Data size mismatch! read=0x%x expected=0x%x",
                static_cast<unsigned>(n), size);
    } else if ((v = jamcrc(data, size)) != rd32(head + 28)) {
        syslogx(LOG_ERR_P, "seram_LoadFromFile: Descriptor CRC mismatch: Descriptor=0x%x data=0x%x",
                rd32(head + 28), v);
    } else {
        rc = 0;
    }
    std::fclose(f);
    return rc;
}

uint8_t seram_nvwp_init() {
    return 1;
}

void seram_1s() {
    // Expects to be called once a second; two calls bring the value back to 0, a full cycle of two
    // seconds.
    seramErrorToggle = seramErrorToggle == 0 ? kErrorPattern : 0;
}
