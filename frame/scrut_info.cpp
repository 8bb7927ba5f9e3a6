// Scrutineering data ID: exclusions, include list, SHA-1 over the active page, the file.
#include "frame/scrut_info.h"
#include "frame/scrut_info_test_seams.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "frame/appl_param.h"
#include "frame/cal_layout.h"
#include "frame/cipher.h"
#include "frame/seram.h"
#include "frame/syslogx.h"
#include "frame/time_base.h"
#include "frame/vqs_shell.h"
#include "platform/kernel/drive_map.h"
#include "platform/rtos/rtos.h"

// Offsets count from the start of the page, not of seramArea. Entries are checked against the
// reference page, and the digest applies the ranges derived from them to the active page.
ParameterInfo excludeList[SCRUT_EXCLUDE_MAX];
uint32_t excludeIndexWrite = 0;
ParameterInfo includeList[SCRUT_INCLUDE_MAX];
uint32_t includeIndexWrite = 0;

namespace {

constexpr const char* kScrutFile = "c:/qorm/upload/scrutineering.xml";
constexpr int kBufferSize = 1024;

// The include list matches the exclusions (0: build it at the next request).
bool listsReady = false;
// Set once the default names have been tried, so that repeated Data ID requests do not fill the
// list with duplicates; seramTamperProofReset clears it.
bool defaultsAdded = false;

// One mutex guards both lists, their counts and both flags. It is taken again by nested calls, as
// when a Data ID request adds the defaults, so it must stay a recursive mutex.
SEM_ID listLock() {
    static SEM_ID s = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
    return s;
}

// Makes the folders of a host file path that are missing.
void makeParents(const std::string& path) {
    // Starts at 1 to skip a leading slash; "/a/b/f" makes "/a" and "/a/b" but not "f". The results
    // of mkdir are ignored because existing folders fail too; a folder that is really missing
    // shows when the file is opened.
    for (size_t i = 1; i < path.size(); ++i) {
        if (path[i] == '/') {
            ::mkdir(path.substr(0, i).c_str(), 0755);
        }
    }
}

}  // namespace

// ---- SHA-1 --------------------------------------------------------------------------------

int SHA1Reset(SHA1Context* c) {
    if (c == nullptr) {
        return shaNull;
    }
    // The block buffer needs no clearing: the index of 0 means that none of its bytes count.
    c->Length_Low = 0;
    c->Length_High = 0;
    c->Message_Block_Index = 0;
    c->Intermediate_Hash[0] = 0x67452301;
    c->Intermediate_Hash[1] = 0xEFCDAB89;
    c->Intermediate_Hash[2] = 0x98BADCFE;
    c->Intermediate_Hash[3] = 0x10325476;
    c->Intermediate_Hash[4] = 0xC3D2E1F0;
    c->Computed = 0;
    c->Corrupted = 0;
    return shaSuccess;
}

// Folds the full 64-byte block into the hash and restarts the block index, which SHA1Input and the
// padding rely on to go on filling from 0.
void SHA1ProcessMessageBlock(SHA1Context* c) {
    SHA1Transform(c->Intermediate_Hash, c->Message_Block);
    c->Message_Block_Index = 0;
}

int SHA1Input(SHA1Context* c, const uint8_t* message, unsigned length) {
    // Tested before the pointers, so an empty piece succeeds even with null arguments and leaves
    // the context untouched.
    if (length == 0) {
        return shaSuccess;
    }
    if (c == nullptr || message == nullptr) {
        return shaNull;
    }
    // Input after the digest was taken is refused and marks the context as corrupted; SHA1Result
    // then fails too, until SHA1Reset.
    if (c->Computed != 0) {
        c->Corrupted = shaStateError;
        return shaStateError;
    }
    if (c->Corrupted != 0) {
        return c->Corrupted;
    }
    while (length-- > 0 && c->Corrupted == 0) {
        c->Message_Block[c->Message_Block_Index++] = *message;
        // The length counts bits in two 32-bit halves, 8 for each byte. The low half returns to 0
        // after 512 MiB, which carries one into the high half.
        c->Length_Low += 8;
        if (c->Length_Low == 0) {
            ++c->Length_High;
            if (c->Length_High == 0) {
                c->Corrupted = 1;  // the message is too long
            }
        }
        if (c->Message_Block_Index == 64) {
            SHA1ProcessMessageBlock(c);
        }
        ++message;
    }
    return shaSuccess;
}

void SHA1PadMessage(SHA1Context* c) {
    // The mark byte 0x80 and the 8 length bytes must fit behind the data. With 55 bytes in the
    // block the mark takes byte 55 and the length bytes 56 to 63. With 56 there is no room, so
    // this block is filled with zeros and processed, and a second one carries the length.
    if (c->Message_Block_Index > 55) {
        c->Message_Block[c->Message_Block_Index++] = 0x80;
        while (c->Message_Block_Index < 64) {
            c->Message_Block[c->Message_Block_Index++] = 0;
        }
        SHA1ProcessMessageBlock(c);
        while (c->Message_Block_Index < 56) {
            c->Message_Block[c->Message_Block_Index++] = 0;
        }
    } else {
        c->Message_Block[c->Message_Block_Index++] = 0x80;
        while (c->Message_Block_Index < 56) {
            c->Message_Block[c->Message_Block_Index++] = 0;
        }
    }
    // The bit length goes in with its highest byte first, upper half in bytes 56 to 59 and lower
    // half in 60 to 63: a message of 3 bytes ends with byte 63 equal to 24.
    for (int i = 0; i < 4; ++i) {
        c->Message_Block[56 + i] = static_cast<uint8_t>(c->Length_High >> (24 - 8 * i));
        c->Message_Block[60 + i] = static_cast<uint8_t>(c->Length_Low >> (24 - 8 * i));
    }
    SHA1ProcessMessageBlock(c);
}

int SHA1Result(SHA1Context* c, uint8_t digest[SHA1HashSize]) {
    if (c == nullptr || digest == nullptr) {
        return shaNull;
    }
    if (c->Corrupted != 0) {
        return c->Corrupted;
    }
    // Padding changes the hash, so it runs once only; a second call skips it and returns the same
    // digest. The block and length are wiped because they are no longer needed.
    if (c->Computed == 0) {
        SHA1PadMessage(c);
        std::memset(c->Message_Block, 0, sizeof c->Message_Block);
        c->Length_Low = 0;
        c->Length_High = 0;
        c->Computed = 1;
    }
    for (int i = 0; i < SHA1HashSize; ++i) {
        // Takes each hash word from its highest byte down: for i = 5 this is word 1 shifted right
        // by 16, its second byte.
        digest[i] = static_cast<uint8_t>(c->Intermediate_Hash[i >> 2] >> (8 * (3 - (i & 3))));
    }
    return shaSuccess;
}

// ---- Lists --------------------------------------------------------------------------------

void seramTamperProofAddEntry(uint32_t length, uintptr_t address, uint32_t portIndex) {
    const uintptr_t start = reinterpret_cast<uintptr_t>(seramArea + SERAM_REF_START);
    const uintptr_t end = start + SERAM_PAGE_SIZE;
    // The order matters: address is known not to exceed end before it is subtracted, so the
    // difference cannot wrap. Comparing the length with the space left also avoids an overflow in
    // address + length.
    if (address < start || address > end || length > end - address) {
        syslogx(LOG_ERR_P,
                "Passed parameter address (0x%x) is not in the SERAM range. Port Index in "
                "simulink model is: %d",
                static_cast<unsigned>(address), static_cast<int>(portIndex));
        return;
    }
    if (length == 0) {
        syslogx(LOG_ERR_P, "Passed parameter has lenght zero. Port Index in simulink model is: %d",
                static_cast<int>(portIndex));
        return;
    }
    SemTry g(listLock(), WAIT_FOREVER);
    if (!g) {
        return;  // the lists are out of reach: nothing is added
    }
    if (excludeIndexWrite < SCRUT_EXCLUDE_MAX) {
        excludeList[excludeIndexWrite].offset = static_cast<uint32_t>(address - start);
        excludeList[excludeIndexWrite].length = length;
        ++excludeIndexWrite;
        // The include list no longer matches, so the next Data ID request rebuilds it.
        listsReady = false;
    }
}

void seramTamperProofSetDefaultExclude() {
    static const char* const names[] = {
        "ENGID",           "CARID", "DATASET_COMMENT1", "DATASET_COMMENT2", "DATASET_COMMENT3",
        "DATASET_COMMENT4"};
    SemTry g(listLock(), WAIT_FOREVER);
    // Once only: the Data ID request adds them when nobody did before.
    if (g && !defaultsAdded) {
        defaultsAdded = true;
        for (const char* name : names) {
            // Names absent from the calibration layout are skipped. The others go through
            // seramTamperProofAddEntry and its range check like any added parameter.
            const CalLayoutEntry* e = calLayoutFind(name);
            if (e != nullptr) {
                seramTamperProofAddEntry(e->size, reinterpret_cast<uintptr_t>(seramArea + e->virt),
                                         0);
            }
        }
    }
}

// Bubble sort by offset, which the merge in seramTamperProofGenerateIncludeList depends on. The
// strict comparison leaves equal offsets in place; swapping them would keep the loop running
// forever. It takes no lock itself, so the caller must hold it.
void seramTamperProofSortList() {
    bool swapped = true;
    while (swapped) {
        swapped = false;
        for (uint32_t i = 1; i < excludeIndexWrite; ++i) {
            if (excludeList[i - 1].offset > excludeList[i].offset) {
                const ParameterInfo t = excludeList[i - 1];
                excludeList[i - 1] = excludeList[i];
                excludeList[i] = t;
                swapped = true;
            }
        }
    }
}

void seramTamperProofInitializeParameterInfoArray(ParameterInfo* list, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        list[i] = {0, 0};
    }
    // Resets the include count whichever list is passed; a caller that clears excludeList must
    // reset excludeIndexWrite itself.
    includeIndexWrite = 0;
}

void seramTamperProofGenerateIncludeList() {
    const uint32_t startMs = time_get_time_ms();
    const uint32_t payload = SERAM_PAYLOAD_SIZE;
    SemTry g(listLock(), WAIT_FOREVER);
    if (!g) {
        return;  // the lists are out of reach: they stay as they are
    }
    seramTamperProofSortList();
    seramTamperProofInitializeParameterInfoArray(includeList, SCRUT_INCLUDE_MAX);
    if (excludeIndexWrite == 0) {
        includeList[0] = {0, payload};
        includeIndexWrite = 1;
    } else {
        // Everything before pending is already included or excluded. Exclusions {10, 20}, {15, 5}
        // and {50, 10} as {offset, length} give {0, 10}, then {30, 20}, then the rest from 60: the
        // second lies inside the first and adds nothing. Touching or overlapping exclusions leave
        // no empty range. With n exclusions there are at most n + 1 ranges, which includeList has
        // to hold.
        uint32_t pending = 0;
        for (uint32_t i = 0; i < excludeIndexWrite; ++i) {
            const ParameterInfo& x = excludeList[i];
            // Nothing after the payload enters the digest.
            const uint32_t from = x.offset < payload ? x.offset : payload;
            if (pending < from) {
                includeList[includeIndexWrite++] = {pending, from - pending};
            }
            // An exclusion inside an earlier one never moves the pending start back.
            const uint32_t end = x.offset + x.length;
            if (end > pending) {
                pending = end;
            }
        }
        // Skipped when an exclusion reaches the end of the payload or beyond it.
        if (pending < payload) {
            includeList[includeIndexWrite++] = {pending, payload - pending};
        }
    }
    listsReady = true;
    g.release();
    syslogx(LOG_INFO_P, "Initialized ecu-s in %d ms",
            static_cast<int>(time_get_time_ms() - startMs));
}

void seramTamperProofReset() {
    SemTry g(listLock(), WAIT_FOREVER);
    if (!g) {
        return;  // the lists are out of reach: they stay as they are
    }
    seramTamperProofInitializeParameterInfoArray(excludeList, SCRUT_EXCLUDE_MAX);
    seramTamperProofInitializeParameterInfoArray(includeList, SCRUT_INCLUDE_MAX);
    excludeIndexWrite = 0;
    listsReady = false;
    defaultsAdded = false;
}

// Returns 0 on success and 1 on failure, unlike the calls here that use 1 for success. The lock is
// held from building the lists until the last range is hashed, so that no added exclusion can
// change the ranges midway.
uint8_t seramTamperProofGetDataID(uint8_t digest[SHA1HashSize]) {
    SemTry g(listLock(), WAIT_FOREVER);
    if (!g) {
        return 1;  // the lists are out of reach: no Data ID
    }
    seramTamperProofSetDefaultExclude();
    if (!listsReady) {
        seramTamperProofGenerateIncludeList();
    }
    SHA1Context ctx;
    int rc = SHA1Reset(&ctx);
    if (rc != shaSuccess) {
        g.release();
        syslogx(LOG_WARN_P, "SHA1 error %d in SHA1Reset.", rc);
        return 1;
    }
    const uint8_t* page = seramGetActivePage();
    // The ranges are fed in ascending order as one continuous message, so the digest depends on
    // the bytes left after the exclusions and not on where one range ends and the next begins.
    for (uint32_t i = 0; i < includeIndexWrite && rc == shaSuccess; ++i) {
        rc = SHA1Input(&ctx, page + includeList[i].offset, includeList[i].length);
    }
    g.release();
    if (rc != shaSuccess) {
        syslogx(LOG_WARN_P, "SHA1 error %d in SHA1Input.", rc);
        return 1;
    }
    // Works on the local context only, so the lock is no longer needed.
    rc = SHA1Result(&ctx, digest);
    if (rc != shaSuccess) {
        syslogx(LOG_WARN_P, "SHA1 error %d in SHA1Result.", rc);
        return 1;
    }
    return 0;
}

void scrut_dataIdText(const uint8_t d[SHA1HashSize], char out[45]) {
    uint32_t g[5];
    for (int i = 0; i < 5; ++i) {
        // Each group reads four digest bytes with the lowest first, so bytes 01 02 03 04 print as
        // 04030201. The text is therefore not the usual byte-by-byte hex form of the digest. Five
        // groups of 8 digits, 4 dashes and the terminator fill the 45 characters.
        g[i] = d[4 * i] | (d[4 * i + 1] << 8) | (d[4 * i + 2] << 16) |
               (static_cast<uint32_t>(d[4 * i + 3]) << 24);
    }
    std::snprintf(out, 45, "%08X-%08X-%08X-%08X-%08X", g[0], g[1], g[2], g[3], g[4]);
}

// ---- Shell command and file ---------------------------------------------------------------

uint8_t seram_registerShell() {
    char name[32];
    // The process index in the name keeps the commands of several RTPs apart.
    std::snprintf(name, sizeof name, "scrutInfo_RTP%d", static_cast<int>(RtpManUsr_getIndex()));
    return vqs_shellAddCommand(name, cmdFuncGetScrutInfo) != 0 ? 1 : 0;
}

// Returns -1 only when the buffer or the file cannot be had. A digest or write error is reported
// on the console and in the log, and the command still returns 0.
int cmdFuncGetScrutInfo(int, char**) {
    char* buffer = static_cast<char*>(std::malloc(kBufferSize));
    if (buffer == nullptr) {
        rtp_printf("Failed to allocate write buffer\n");
        syslogx(LOG_WARN_P, "ScrutInfo: Failed to allocate write buffer");
        return -1;
    }
    const std::string host = driveResolve(kScrutFile);
    FILE* f = nullptr;
    if (!host.empty()) {
        makeParents(host);
        f = std::fopen(host.c_str(), "w");
    }
    if (f == nullptr) {
        rtp_printf("Couldn't create scrutineering file\n");
        syslogx(LOG_WARN_P, "ScrutInfo: Couldn't create scrutineering file");
        std::free(buffer);
        return -1;
    }
    uint8_t digest[SHA1HashSize] = {};
    // A failed request does not stop the command: the digest is cleared, and the file is written
    // with a Data ID of zeros.
    if (seramTamperProofGetDataID(digest) != 0) {
        rtp_printf("Data ID creating error\n");
        syslogx(LOG_WARN_P, "ScrutInfo: Data ID creating error");
        std::memset(digest, 0, sizeof digest);
    }
    char id[45];
    scrut_dataIdText(digest, id);
    const char* lines[6] = {"<?xml version=\"1.0\" encoding=\"utf-8\"?>\n",
                            "<Scrutineering Comment=\"\" Version=\"1.0\">\n",
                            "  <Values>\n",
                            nullptr,
                            "  </Values>\n",
                            "</Scrutineering>\n"};
    int needed = 0;
    for (const char* line : lines) {
        // snprintf returns the length the text would need, so needed keeps growing after the
        // buffer is full and gives the true size for the message below. From then on room is 0 and
        // nothing more is written. The null entry of lines marks the place of the Data ID.
        const int room = needed < kBufferSize ? kBufferSize - needed : 0;
        char* at = buffer + (needed < kBufferSize ? needed : kBufferSize);
        const int n = line != nullptr ? std::snprintf(at, static_cast<size_t>(room), "%s", line)
                                      : std::snprintf(at, static_cast<size_t>(room),
                                                      "      <DataID>%s</DataID>\n", id);
        needed += n;
    }
    rtp_printf("\nScrutineering data:\n");
    rtp_printf("-------------------\n");
    rtp_printf("DataID: %s\n", id);
    rtp_printf("-------------------\n");
    size_t length = static_cast<size_t>(needed);
    if (needed > kBufferSize) {
        rtp_printf("Buffer too small, malloc size %d, needed size %d\n", kBufferSize, needed);
        syslogx(LOG_WARN_P, "ScrutInfo: Buffer too small, malloc size %d, needed size %d",
                kBufferSize, needed);
        length = kBufferSize;
    }
    // The text is written only once it reached the file: a full disk shows at the flush or
    // the close, after fwrite has taken every byte into its buffer.
    bool written = std::fwrite(buffer, 1, length, f) == length;
    // The call stands before "&& written" so that it runs even after an earlier failure; in the
    // other order a short write would skip fclose and leave the file open.
    written = std::fflush(f) == 0 && written;
    written = std::fclose(f) == 0 && written;
    if (written) {
        rtp_printf("Scrutineering information written successfully\n");
        syslogx(LOG_INFO_P, "ScrutInfo: Scrutineering information written successfully");
    } else {
        rtp_printf("File size and buffer size are different!\n");
        syslogx(LOG_WARN_P, "ScrutInfo: File size and buffer size are different");
    }
    std::free(buffer);
    return 0;
}
