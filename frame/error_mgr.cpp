// Error memory: entries, set and clear, the 100 ms state machine that publishes the signals,
// the 1 s store into NVRAM and the restore at start.
#include "frame/error_mgr.h"
#include "frame/error_mgr_test_seams.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "frame/appl_param.h"
#include "frame/cal_layout.h"
#include "frame/nvram_dbs.h"
#include "frame/raster.h"
#include "frame/seram.h"
#include "frame/syslogx.h"
#include "frame/time_base.h"
#include "frame/vqs_shell.h"
#include "platform/rtos/rtos.h"

// Entries 0 to numEntries - 1 are in use, in the order in which their paths were first reported;
// the slots behind them are erased. A path code has at most one entry, because a new report looks
// for an existing one first. Access needs the state mutex.
ErrorMgrEntry ErrorMgr_DataBlock[ERROR_MGR_MAX_ENTRIES];

namespace {

constexpr uint32_t kItemEntries = 256;
constexpr uint32_t kItemId = 257;
// The first three calls of error_mgr_1000ms do not store; the fourth is the first that may write.
constexpr int kStoreSkipRuns = 3;
// A step on run 1 is followed by ten waiting runs and the next step on run 12, so at 100 ms per
// run a value stands for 1.1 s.
constexpr int kRotateRuns = 10;  // runs without a step between two steps

// The mutex guards these fields and the entry table. The table needs storing whenever
// changeCounter differs from storedCounter; testing for inequality keeps this working when the
// counter wraps. The lamp is also read without the mutex, through an atomic load.
struct ErrorMgrState {
    SEM_ID mutex = nullptr;
    uint32_t numEntries = 0;
    uint8_t lamp = 0;
    uint32_t changeCounter = 0;
    uint32_t storedCounter = 0;
};
ErrorMgrState ErrorMgr_State;

ErrorMgrPeers peers;

// Rotation and store state; touched only by the state-machine and storage rasters (and init).
int rotIndex = -1;
int rotWait = 0;
// Position of the active-entry rotation in the full table, not a count among active entries. It
// may point past the end after the table has shrunk; the next step then wraps to 0.
int actIndex = -1;
int actWait = 0;
int storeRuns = 0;

// An event prepared while the mutex is held and handed to the logger afterwards. It carries its
// own copy of the record, so the entry may change or move in the meantime.
struct PendingEvent {
    bool send = false;
    uint8_t record[ERROR_MGR_EVENT_SIZE] = {};
    const char* pathName = "";
    const char* typeName = "";
};

// The all-ones pattern marks a free slot: the scan in restore() ends at the first entry whose path
// reads as ERROR_MGR_EMPTY.
void erase(ErrorMgrEntry* e) {
    std::memset(e, 0xFF, sizeof *e);
}

uint32_t calendarNow() {
    struct timespec t {};
    rtosClockGettime(CLOCK_REALTIME, &t);
    return static_cast<uint32_t>(t.tv_sec);
}

void put32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
uint32_t get32(const uint8_t* p) {
    // The top byte is widened to unsigned before the shift, because a value of 0x80 or more would
    // otherwise be shifted into the sign bit of an int.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint16_t get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

const char* typeName(uint32_t typeIndex) {
    return typeIndex < ERROR_MGR_TYPE_ROWS ? error_mgr_type_event[typeIndex].name : "";
}

// Codes stored for a report; false when they cannot be stored (a type index outside the type
// table, a code that does not fit or that is the empty-entry marker).
bool translate(uint32_t path, uint32_t type, uint16_t* pathCode, uint16_t* typeCode) {
    // Below ERROR_MGR_PATH_DIRECT, path and type are row numbers of the tables and are replaced by
    // the codes found there. From that limit on, both are taken as the codes themselves.
    if (path < ERROR_MGR_PATH_DIRECT) {
        if (type >= ERROR_MGR_TYPE_ROWS) {
            return false;
        }
        *pathCode = static_cast<uint16_t>(error_mgr_path_event[path].code);
        *typeCode = static_cast<uint16_t>(error_mgr_type_event[type].code);
        return true;
    }
    if (path >= ERROR_MGR_EMPTY || type > 0xFFFF) {
        return false;
    }
    *pathCode = static_cast<uint16_t>(path);
    *typeCode = static_cast<uint16_t>(type);
    return true;
}

// The path half of translate(), for clearing, where no type is given. Both must map a path to the
// same code, or a clear would not find the entry made by the set.
bool translatePath(uint32_t path, uint16_t* pathCode) {
    if (path < ERROR_MGR_PATH_DIRECT) {
        *pathCode = static_cast<uint16_t>(error_mgr_path_event[path].code);
        return true;
    }
    if (path >= ERROR_MGR_EMPTY) {
        return false;
    }
    *pathCode = static_cast<uint16_t>(path);
    return true;
}

// Direct paths have no table row and therefore no name to send. The two excluded rows keep an
// error reported there during a send from starting another send.
bool sendsEvents(uint32_t path) {
    return path < ERROR_MGR_PATH_DIRECT && path != ERROR_MGR_PATH_EVENTSOURCE &&
           path != ERROR_MGR_PATH_EVENTLOGGING;
}

// Fills 14 bytes: the low 24 bits of the path number, a constant, the time stamp, the elapsed time
// and two constants. A set passes 0xFFFFFFFF as elapsed time, since the error has not ended yet.
void eventRecord(uint8_t* r, uint32_t path, uint32_t stamp, uint32_t delta) {
    r[0] = static_cast<uint8_t>(path);
    r[1] = static_cast<uint8_t>(path >> 8);
    r[2] = static_cast<uint8_t>(path >> 16);
    r[3] = 1;
    put32(r + 4, stamp);
    put32(r + 8, delta);
    r[12] = 3;
    r[13] = 3;
}

// Sent after the mutex is given: the event logger may report into the error memory itself.
void sendEvent(const PendingEvent& ev) {
    if (ev.send && peers.eventlogging_send != nullptr) {
        peers.eventlogging_send(ev.record, ev.pathName, ev.typeName);
    }
}

// Searches by stored code, not by table row, so rows that carry the same code share one entry. The
// caller holds the mutex; -1 means not found.
int findPath(uint16_t pathCode) {
    for (uint32_t i = 0; i < ErrorMgr_State.numEntries; ++i) {
        if (ErrorMgr_DataBlock[i].path == pathCode) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// 0xFFFF in the rotating signals stands for no entry shown. The positions and wait counters are
// left alone, so a running wait still has to elapse before the next step.
void resetRotation() {
    cal_error_location_rotate() = 0xFFFF;
    cal_error_type_rotate() = 0xFFFF;
    cal_error_act_loc_rotate() = 0xFFFF;
    cal_error_act_type_rotate() = 0xFFFF;
}

// True only when the full entry was written; a short write counts as a failure.
bool writeEntry(uint32_t index, const ErrorMgrEntry& e) {
    uint8_t bytes[ERROR_MGR_ENTRY_SIZE];
    error_mgr_encodeEntry(e, bytes);
    return nvram_dbs_write(kItemEntries, index, bytes, sizeof bytes) ==
           static_cast<int32_t>(ERROR_MGR_ENTRY_SIZE);
}

// Restore at start; the caller holds the mutex. 1 on success.
uint8_t restore() {
    char id[ERROR_MGR_ID_SIZE] = {};
    // The array is zero-filled and one byte is kept for the terminator, so the later comparison
    // and write over the full size see defined bytes behind a short name.
    std::strncpy(id, seramGetEPKPtr(), sizeof id - 1);
    for (ErrorMgrEntry& e : ErrorMgr_DataBlock) {
        erase(&e);
    }
    // One byte longer than the stored id, so that it is still terminated when printed with %s in
    // the warning below.
    char stored[ERROR_MGR_ID_SIZE + 1] = {};
    const int32_t got = nvram_dbs_read(static_cast<int32_t>(kItemId), 0, stored, ERROR_MGR_ID_SIZE);
    bool ok = true;
    // Stored entries are used only if they were written under the same id. On a mismatch or a
    // short read the whole list is reset.
    if (got == static_cast<int32_t>(ERROR_MGR_ID_SIZE) &&
        std::memcmp(stored, id, ERROR_MGR_ID_SIZE) == 0) {
        // pos is the next slot to fill and i the slot being read. Skipped slots leave pos behind,
        // which closes the gap: if slot 1 of 0, 1, 2 is unreadable, the entry from slot 2 moves to
        // slot 1.
        uint32_t pos = 0;
        for (uint32_t i = 0; i < ERROR_MGR_MAX_ENTRIES && ok; ++i) {
            uint8_t bytes[ERROR_MGR_ENTRY_SIZE];
            if (nvram_dbs_read(static_cast<int32_t>(kItemEntries), i, bytes, sizeof bytes) !=
                static_cast<int32_t>(ERROR_MGR_ENTRY_SIZE)) {
                syslogx(LOG_WARN_P, "error_mgr_init: error memory %d was corrupt, skipping entry.",
                        static_cast<int>(i));
                continue;
            }
            ErrorMgrEntry e;
            error_mgr_decodeEntry(bytes, &e);
            // Comparing with the previous entry catches a store that stopped halfway after the
            // list had moved up. If A B C became B C D and only slot 0 was written, NVRAM holds B
            // B C, and the second B is skipped.
            if (pos > 0 && e.path != ERROR_MGR_EMPTY &&
                e.path == ErrorMgr_DataBlock[pos - 1].path) {
                syslogx(LOG_WARN_P, "error_mgr_init: error memory %d was doublet, skipping entry.",
                        static_cast<int>(i));
                continue;
            }
            ErrorMgr_DataBlock[pos] = e;
            // An entry that moved is written back at once, so that NVRAM agrees with memory.
            // Entries that kept their slot need no write.
            if (pos != i) {
                ok = writeEntry(pos, e);
            }
            ++pos;
        }
        ErrorMgrEntry empty;
        erase(&empty);
        // Overwrites the slots left over by skipped entries; otherwise their old content would
        // come back at the next start.
        for (uint32_t i = pos; i < ERROR_MGR_MAX_ENTRIES && ok; ++i) {
            ok = writeEntry(i, empty);
        }
    } else {
        if (got == static_cast<int32_t>(ERROR_MGR_ID_SIZE)) {
            syslogx(LOG_WARN_P,
                    "error_mgr_init: nv error memory id is different. pst: [%s], nv: [%s], reset "
                    "entries and set id.",
                    id, stored);
        } else {
            syslogx(LOG_WARN_P,
                    "error_mgr_init: nv error memory id is invalid, reset entries and set id.");
        }
        for (uint32_t i = 0; i < ERROR_MGR_MAX_ENTRIES && ok; ++i) {
            ok = writeEntry(i, ErrorMgr_DataBlock[i]);
        }
        // The id is written last and only after every slot was written. If the reset is
        // interrupted before that, the next start finds no matching id and resets again.
        ok = ok && nvram_dbs_write(kItemId, 0, id, ERROR_MGR_ID_SIZE) ==
                       static_cast<int32_t>(ERROR_MGR_ID_SIZE);
    }
    if (!ok) {
        return 0;
    }
    uint32_t n = 0;
    while (n < ERROR_MGR_MAX_ENTRIES && ErrorMgr_DataBlock[n].path != ERROR_MGR_EMPTY) {
        // An error does not count as active across a restart. Its next report is thus a new
        // occurrence that raises the count and takes fresh time stamps; code, count and duration
        // are kept.
        ErrorMgr_DataBlock[n].flags &= static_cast<uint8_t>(~ERROR_MGR_FLAG_ACTIVE);
        ++n;
    }
    ErrorMgr_State.numEntries = n;
    return 1;
}

void storeStep() {
    SemTry g(ErrorMgr_State.mutex, WAIT_FOREVER);
    if (!g) {
        syslogx(LOG_ERR_P, "error_mgr_WriteIntoMedia(): semTake error");
        return;
    }
    if (ErrorMgr_State.changeCounter == ErrorMgr_State.storedCounter) {
        g.release();
        return;
    }
    // The entries are copied under the mutex and written after its release, so reporting tasks do
    // not wait for the NVRAM.
    ErrorMgrEntry copy[ERROR_MGR_MAX_ENTRIES];
    std::memcpy(copy, ErrorMgr_DataBlock, sizeof copy);
    const uint32_t captured = ErrorMgr_State.changeCounter;
    g.release();
    for (uint32_t i = 0; i < ERROR_MGR_MAX_ENTRIES; ++i) {
        uint8_t bytes[ERROR_MGR_ENTRY_SIZE];
        error_mgr_encodeEntry(copy[i], bytes);
        const int32_t w = nvram_dbs_write_lowprio(kItemEntries, i, bytes, sizeof bytes);
        if (w != static_cast<int32_t>(ERROR_MGR_ENTRY_SIZE)) {
            SYSLOGX_FLOOD(LOG_ERR_P, "error_mgr_WriteIntoMedia(): nvwrite all error %d",
                          static_cast<int>(i));
            // storedCounter keeps its old value, so the next run writes all entries again,
            // starting at slot 0.
            return;
        }
    }
    // What changed while the copy was written is stored by the next run.
    if (SemTry g(ErrorMgr_State.mutex, WAIT_FOREVER); g) {
        // Takes the counter value that belongs to the copy, not the current one. If the copy was
        // made at 7 and the counter is now 9, 7 is noted and the next run stores again.
        ErrorMgr_State.storedCounter = captured;
        g.release();
    }
}

// Test hook of system tests (env UNIT_TEST_HOOKS=1): "err_mgr_test_set <path> <type> [lamp]"
// and "err_mgr_test_clear <path>" report into the error memory of the running process.
bool hookNumber(const char* text, uint32_t* out) {
    char* end = nullptr;
    // Base 0 accepts decimal, 0x hexadecimal and octal with a leading zero: "0x10" gives 16 and
    // "010" gives 8. Empty text and trailing characters are refused by the check below.
    const unsigned long v = std::strtoul(text, &end, 0);
    if (end == text || *end != '\0' || v > 0xFFFFFFFFul) {
        return false;
    }
    *out = static_cast<uint32_t>(v);
    return true;
}

int testHookSet(int argc, char** argv) {
    uint32_t path = 0;
    uint32_t type = 0;
    uint32_t lamp = 0;
    // argv[0] is the command name, so two arguments mean argc 3 and the optional lamp makes it 4.
    // A missing lamp counts as 0.
    if ((argc != 3 && argc != 4) || !hookNumber(argv[1], &path) || !hookNumber(argv[2], &type) ||
        (argc == 4 && !hookNumber(argv[3], &lamp))) {
        rtp_printf("usage: err_mgr_test_set <path> <type> [lamp]\n");
        return -1;
    }
    return error_mgr_set_mdl(path, type, lamp != 0 ? ERROR_MGR_FLAG_LAMP : 0);
}

int testHookClear(int argc, char** argv) {
    uint32_t path = 0;
    if (argc != 2 || !hookNumber(argv[1], &path)) {
        rtp_printf("usage: err_mgr_test_clear <path>\n");
        return -1;
    }
    return error_mgr_clear(path);
}

void hook100ms(int) {
    error_mgr_100ms();
}
void hook1000ms(int) {
    error_mgr_1000ms();
}

}  // namespace

// Fixes the 20-byte NVRAM layout, low byte first, independent of padding and byte order in the
// struct. error_mgr_decodeEntry must mirror each offset, and a changed layout would misread
// entries already stored under the same id.
void error_mgr_encodeEntry(const ErrorMgrEntry& e, uint8_t out[ERROR_MGR_ENTRY_SIZE]) {
    put16(out + 0, e.path);
    put16(out + 2, e.type);
    put32(out + 4, e.time);
    put32(out + 8, e.stamp);
    put16(out + 12, e.typeIndex);
    put16(out + 14, e.duration);
    out[16] = e.count;
    out[17] = e.flags;
    out[18] = e.fill[0];
    out[19] = e.fill[1];
}

void error_mgr_decodeEntry(const uint8_t in[ERROR_MGR_ENTRY_SIZE], ErrorMgrEntry* e) {
    e->path = get16(in + 0);
    e->type = get16(in + 2);
    e->time = get32(in + 4);
    e->stamp = get32(in + 8);
    e->typeIndex = get16(in + 12);
    e->duration = get16(in + 14);
    e->count = in[16];
    e->flags = in[17];
    e->fill[0] = in[18];
    e->fill[1] = in[19];
}

// Copies the callbacks without taking the mutex. Both may be null: without power_getPwrGood the
// supply counts as good, and without eventlogging_send no events are sent.
void error_mgr_setPeers(const ErrorMgrPeers& p) {
    peers = p;
}

const ErrorMgrPeers& error_mgr_peers() {
    return peers;
}

// Resets signals and counters, restores the entries and only then hooks the cyclic functions, so
// that they do not run on a half-restored list. A failed mutex or restore returns 0 before
// hooking; a failed raster hook is only logged. The final result is that of registering the dump
// command.
uint8_t error_mgr_init() {
    resetRotation();
    cal_error_num_entries() = 0;
    cal_error_num_act() = 0;
    cal_error_state() = 0;
    cal_error_active_rotate() = 0;
    rotIndex = -1;
    rotWait = 0;
    actIndex = -1;
    actWait = 0;
    storeRuns = 0;
    ErrorMgr_State.numEntries = 0;
    ErrorMgr_State.lamp = 0;
    ErrorMgr_State.changeCounter = 0;
    ErrorMgr_State.storedCounter = 0;
    // Created once and kept, so a repeated init goes on using the same mutex.
    if (ErrorMgr_State.mutex == nullptr) {
        ErrorMgr_State.mutex = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
    }
    if (ErrorMgr_State.mutex == nullptr) {
        syslogx(LOG_ERR_P, "error_mgr_init(): SemMCreate error: %d", errnoGet());
        return 0;
    }
    SemTry g(ErrorMgr_State.mutex, WAIT_FOREVER);
    if (!g) {
        return 0;
    }
    const uint8_t restored = restore();
    g.release();
    if (restored == 0) {
        return 0;
    }
    if (raster_hookSystemRaster(RASTER_ROW_ERRORMGR_STATEMACHINE, hook100ms) != 1) {
        syslogx(LOG_ERR_P, "error_mgr_init, raster_hookFunction failed! (ErrorMgr_StateMachine)");
    }
    if (raster_hookSystemRaster(RASTER_ROW_ERRORMGR_STORAGE, hook1000ms) != 1) {
        syslogx(LOG_ERR_P, "error_mgr_init, raster_hookFunction failed! (ErrorMgr_Storage)");
    }
    const char* hooks = std::getenv("UNIT_TEST_HOOKS");
    if (hooks != nullptr && std::strcmp(hooks, "1") == 0) {
        vqs_shellAddCommand("err_mgr_test_set", testHookSet);
        vqs_shellAddCommand("err_mgr_test_clear", testHookClear);
    }
    return vqs_shellAddCommand("err_mgr_rvt", error_mgr_shellDump) != 0 ? 1 : 0;
}

// Turns any nonzero lamp value into the lamp flag. The outcome of error_mgr_set_mdl is not passed
// on; the result is 1 in every case.
uint8_t error_mgr_set(uint32_t path, uint32_t type, uint8_t lamp) {
    error_mgr_set_mdl(path, type, lamp != 0 ? ERROR_MGR_FLAG_LAMP : 0);
    return 1;
}

// Records an error as active, reusing the entry of its path or appending one. Returns 0 when the
// error is recorded or already active with this type, and 1 when it is dropped: supply not good,
// codes that cannot be stored, or no mutex.
uint8_t error_mgr_set_mdl(uint32_t path, uint32_t type, uint8_t flags) {
    if (peers.power_getPwrGood != nullptr && peers.power_getPwrGood() == 0) {
        return 1;
    }
    uint16_t pathCode = 0;
    uint16_t typeCode = 0;
    if (!translate(path, type, &pathCode, &typeCode)) {
        SYSLOGX_FLOOD(LOG_ERR_P, "error_mgr_set_mdl(): path %u / type %u cannot be stored",
                      static_cast<unsigned>(path), static_cast<unsigned>(type));
        return 1;
    }
    SemTry g(ErrorMgr_State.mutex, WAIT_FOREVER);
    if (!g) {
        syslogx(LOG_ERR_P, "error_mgr_set_mdl(): semTake error");
        return 1;
    }
    int i = findPath(pathCode);
    // A repeated report of an active error changes nothing, not even the lamp flags, so cyclic
    // reporting neither raises the count nor causes NVRAM writes.
    if (i >= 0 && ErrorMgr_DataBlock[i].type == typeCode &&
        (ErrorMgr_DataBlock[i].flags & ERROR_MGR_FLAG_ACTIVE) != 0) {
        g.release();
        return 0;
    }
    if (i < 0) {
        // A full list drops its oldest entry, slot 0, even if that is active, and moves the others
        // up by one, which frees the last slot.
        if (ErrorMgr_State.numEntries >= ERROR_MGR_MAX_ENTRIES) {
            std::memmove(&ErrorMgr_DataBlock[0], &ErrorMgr_DataBlock[1],
                         sizeof(ErrorMgrEntry) * (ERROR_MGR_MAX_ENTRIES - 1));
            ErrorMgr_State.numEntries = ERROR_MGR_MAX_ENTRIES - 1;
        }
        i = static_cast<int>(ErrorMgr_State.numEntries++);
        ErrorMgrEntry& n = ErrorMgr_DataBlock[i];
        // Erasing sets all bits, so count and duration must be zeroed, and the active flag cleared
        // for the block below to treat this as a first occurrence.
        erase(&n);
        n.count = 0;
        n.duration = 0;
        n.flags &= static_cast<uint8_t>(~ERROR_MGR_FLAG_ACTIVE);
    }
    ErrorMgrEntry& e = ErrorMgr_DataBlock[i];
    PendingEvent ev;
    // Only the change from inactive to active counts as an occurrence. If an active error gets
    // another type, the code and lamp flags change, but time, count and typeIndex stay, so the
    // later clear event names the same type as the set event.
    if ((e.flags & ERROR_MGR_FLAG_ACTIVE) == 0) {
        e.time = calendarNow();
        // Stays at 255 instead of wrapping to 0.
        if (e.count < 255) {
            ++e.count;
        }
        e.stamp = time_getTimestamp();
        e.typeIndex = static_cast<uint16_t>(type);
        if (sendsEvents(path)) {
            ev.send = true;
            eventRecord(ev.record, path, e.stamp, 0xFFFFFFFFu);
            ev.pathName = error_mgr_path_event[path].name;
            ev.typeName = typeName(type);
        }
    }
    e.path = pathCode;
    e.type = typeCode;
    // Lamp flags come from this report alone and replace those of an earlier one; other bits
    // passed in flags are ignored.
    e.flags = static_cast<uint8_t>((e.flags & ~(ERROR_MGR_FLAG_LAMP | ERROR_MGR_FLAG_LAMP_KEPT)) |
                                   ERROR_MGR_FLAG_ACTIVE |
                                   (flags & (ERROR_MGR_FLAG_LAMP | ERROR_MGR_FLAG_LAMP_KEPT)));
    ++ErrorMgr_State.changeCounter;
    g.release();
    sendEvent(ev);
    return 0;
}

// Marks the entry of a path as inactive but keeps it in the list as history. Clearing an unknown
// or already inactive path also returns 0, without an event or a change to store.
uint8_t error_mgr_clear(uint32_t path) {
    uint16_t pathCode = 0;
    if (!translatePath(path, &pathCode)) {
        SYSLOGX_FLOOD(LOG_ERR_P, "error_mgr_clear(): path %u cannot be stored",
                      static_cast<unsigned>(path));
        return 1;
    }
    SemTry g(ErrorMgr_State.mutex, WAIT_FOREVER);
    if (!g) {
        SYSLOGX_FLOOD(LOG_ERR_P, "error_mgr_clear(): semTake error");
        return 1;
    }
    PendingEvent ev;
    const int i = findPath(pathCode);
    if (i >= 0 && (ErrorMgr_DataBlock[i].flags & ERROR_MGR_FLAG_ACTIVE) != 0) {
        ErrorMgrEntry& e = ErrorMgr_DataBlock[i];
        e.flags &= static_cast<uint8_t>(~ERROR_MGR_FLAG_ACTIVE);
        // With ERROR_MGR_FLAG_LAMP_KEPT set, the lamp flag outlasts the error, and the entry goes
        // on lighting the lamp while inactive.
        if ((e.flags & ERROR_MGR_FLAG_LAMP_KEPT) == 0) {
            e.flags &= static_cast<uint8_t>(~ERROR_MGR_FLAG_LAMP);
        }
        ++ErrorMgr_State.changeCounter;
        if (sendsEvents(path)) {
            ev.send = true;
            // Elapsed time since the error became active. The unsigned difference stays right
            // across one wrap of the time stamp: 0x00000010 - 0xFFFFFFF0 gives 0x20.
            eventRecord(ev.record, path, e.stamp, time_getTimestamp() - e.stamp);
            ev.pathName = error_mgr_path_event[path].name;
            ev.typeName = typeName(e.typeIndex);
        }
    }
    g.release();
    sendEvent(ev);
    return 0;
}

// Removes inactive entries; active ones stay and start over with count 1, no duration and the
// present time. Their time stamp is kept, so a later clear event still measures from the original
// start.
uint8_t error_mgr_clear_all() {
    SemTry g(ErrorMgr_State.mutex, WAIT_FOREVER);
    if (!g) {
        SYSLOGX_FLOOD(LOG_ERR_P, "error_mgr_clear_all(): semTake error");
        return 1;
    }
    const uint32_t now = calendarNow();
    uint32_t kept = 0;
    for (uint32_t i = 0; i < ERROR_MGR_MAX_ENTRIES; ++i) {
        ErrorMgrEntry e = ErrorMgr_DataBlock[i];
        if (i < ErrorMgr_State.numEntries && e.path != ERROR_MGR_EMPTY &&
            (e.flags & ERROR_MGR_FLAG_ACTIVE) != 0) {
            e.count = 1;
            e.duration = 0;
            e.time = now;
            // Compacts in place: kept never exceeds i, so no entry is overwritten before it has
            // been read.
            ErrorMgr_DataBlock[kept++] = e;
        }
    }
    for (uint32_t i = kept; i < ERROR_MGR_MAX_ENTRIES; ++i) {
        erase(&ErrorMgr_DataBlock[i]);
    }
    ErrorMgr_State.numEntries = kept;
    ++ErrorMgr_State.changeCounter;
    resetRotation();
    // These signals hold the reset values only until the next error_mgr_100ms run computes them
    // from the remaining entries.
    cal_error_state() = 0;
    cal_error_num_act() = 0;
    g.release();
    syslogx(LOG_DEBUG_P, "error_mgr_clear_all called");
    return 0;
}

void error_mgr_clear_all_gbc() {
    SYSLOGX_FLOOD(LOG_WARN_P,
                  "error_mgr_clear_all_gbc(): Obsolete, use dedicated blue-block "
                  "'ErrorManagerClearAll(Trig)!");
    error_mgr_clear_all();
}

uint8_t error_mgr_get_state(uint32_t* state) {
    if (state == nullptr) {
        return 1;
    }
    SemTry g(ErrorMgr_State.mutex, WAIT_FOREVER);
    if (!g) {
        SYSLOGX_FLOOD(LOG_ERR_P, "error_mgr_get_state(): semTake error");
        return 1;
    }
    // 0 means no entries, 1 only inactive ones and 2 at least one active. The caller's variable is
    // written only on success.
    uint32_t s = ErrorMgr_State.numEntries > 0 ? 1 : 0;
    for (uint32_t i = 0; i < ErrorMgr_State.numEntries; ++i) {
        if ((ErrorMgr_DataBlock[i].flags & ERROR_MGR_FLAG_ACTIVE) != 0) {
            s = 2;
        }
    }
    g.release();
    *state = s;
    return 0;
}

// Writes as many whole records as fit into size and returns their number; 0 can mean an empty
// list, a null buffer, a buffer too small for one record or a failed lock.
uint8_t error_mgr_get_data(uint8_t* buffer, uint32_t size) {
    if (buffer == nullptr) {
        return 0;
    }
    SemTry g(ErrorMgr_State.mutex, WAIT_FOREVER);
    if (!g) {
        SYSLOGX_FLOOD(LOG_ERR_P, "error_mgr_get_data(): semTake error");
        return 0;
    }
    uint32_t n = 0;
    for (; n < ErrorMgr_State.numEntries && (n + 1) * ERROR_MGR_RECORD_SIZE <= size; ++n) {
        const ErrorMgrEntry& e = ErrorMgr_DataBlock[n];
        uint8_t* r = buffer + n * ERROR_MGR_RECORD_SIZE;
        put16(r, e.path);
        put16(r + 2, e.type);
        put32(r + 4, e.time);
        put16(r + 8, e.duration);
        r[10] = e.count;
        r[11] = e.flags & ERROR_MGR_FLAG_ACTIVE;
    }
    g.release();
    return static_cast<uint8_t>(n);
}

uint8_t error_mgr_get_version(uint8_t* out) {
    if (out == nullptr) {
        return 0;
    }
    *out = 1;
    return 1;
}

uint8_t error_mgr_get_mil_state() {
    // Returns the value computed by the last 100 ms run without taking the mutex, so a lamp change
    // shows up only after that run.
    return __atomic_load_n(&ErrorMgr_State.lamp, __ATOMIC_RELAXED);
}

// Expects the stored code, not a table row, and also finds inactive entries. The type code is 1 if
// there is no such entry or the mutex is not taken, and the result is 0 in these cases too.
uint8_t error_mgr_get_path(uint32_t pathCode, uint32_t* typeCode) {
    if (typeCode == nullptr) {
        return 3;
    }
    *typeCode = 1;
    if (SemTry g(ErrorMgr_State.mutex, WAIT_FOREVER); g) {
        for (uint32_t i = 0; i < ErrorMgr_State.numEntries; ++i) {
            if (ErrorMgr_DataBlock[i].path == pathCode) {
                *typeCode = ErrorMgr_DataBlock[i].type;
                break;
            }
        }
        g.release();
    }
    return 0;
}

const char* error_mgr_get_path_text(uint32_t path) {
    return path < ERROR_MGR_PATH_DIRECT ? error_mgr_path_event[path].name : "";
}

uint8_t error_mgr_shutdown() {
    // Stores at once, without the start-up delay of error_mgr_1000ms, and writes only if something
    // has changed.
    storeStep();
    return 0;
}

void error_mgr_100ms() {
    SemTry g(ErrorMgr_State.mutex, WAIT_FOREVER);
    if (!g) {
        SYSLOGX_FLOOD(LOG_ERR_P, "error_mgr_100ms(): semTake error");
        return;
    }
    const uint32_t n = ErrorMgr_State.numEntries;
    uint8_t lamp = 0;
    uint32_t active = 0;
    for (uint32_t i = 0; i < n; ++i) {
        ErrorMgrEntry& e = ErrorMgr_DataBlock[i];
        // Tested apart from the active flag, so an inactive entry with a kept lamp flag still
        // lights the lamp.
        if ((e.flags & ERROR_MGR_FLAG_LAMP) != 0) {
            lamp = 1;
        }
        if ((e.flags & ERROR_MGR_FLAG_ACTIVE) != 0) {
            ++active;
            // Duration counts 100 ms runs, summed over all occurrences, and stops at 65535, about
            // 6553 s. Each step counts as a change, so an active error is stored again by the
            // storage runs until its duration reaches the limit.
            if (e.duration < 0xFFFF) {
                ++e.duration;
                ++ErrorMgr_State.changeCounter;
            }
        }
    }
    __atomic_store_n(&ErrorMgr_State.lamp, lamp, __ATOMIC_RELAXED);
    // Rotation over all entries.
    if (n > 0) {
        if (rotWait == 0) {
            // Also wraps when the list has become shorter than the old position, which keeps the
            // index inside the used entries.
            rotIndex = rotIndex + 1 >= static_cast<int>(n) ? 0 : rotIndex + 1;
            cal_error_location_rotate() = ErrorMgr_DataBlock[rotIndex].path;
            cal_error_type_rotate() = ErrorMgr_DataBlock[rotIndex].type;
            rotWait = kRotateRuns;
        } else {
            --rotWait;
        }
    } else {
        rotIndex = -1;
        rotWait = 0;
    }
    // Rotation over the active entries.
    if (actWait > 0) {
        // The wait runs on even when no error is active any more, so the last pair shown stays for
        // its full time before 0xFFFF replaces it.
        --actWait;
    } else if (active > 0) {
        int next = actIndex;
        // Looks for the next active entry after the current one. n steps go round the whole list,
        // so a single active entry is found again.
        for (uint32_t k = 0; k < n; ++k) {
            next = next + 1 >= static_cast<int>(n) ? 0 : next + 1;
            if ((ErrorMgr_DataBlock[next].flags & ERROR_MGR_FLAG_ACTIVE) != 0) {
                break;
            }
        }
        actIndex = next;
        cal_error_act_loc_rotate() = ErrorMgr_DataBlock[actIndex].path;
        cal_error_act_type_rotate() = ErrorMgr_DataBlock[actIndex].type;
        actWait = kRotateRuns;
    } else {
        cal_error_act_loc_rotate() = 0xFFFF;
        cal_error_act_type_rotate() = 0xFFFF;
    }
    // Published signals.
    cal_error_state() = static_cast<uint8_t>(n == 0 ? 0 : active > 0 ? 2 : 1);
    cal_error_num_entries() = static_cast<uint8_t>(n);
    cal_error_num_act() = static_cast<uint8_t>(active);
    // Covers all slots, not just the used ones, so that values of removed entries are set to 0.
    for (uint32_t i = 0; i < ERROR_MGR_MAX_ENTRIES; ++i) {
        const ErrorMgrEntry& e = ErrorMgr_DataBlock[i];
        const bool used = i < n;
        cal_error_location()[i] = used ? e.path : 0;
        cal_error_type()[i] = used ? e.type : 0;
        cal_error_timestamp()[i] = used ? e.time : 0;
        uint32_t ymd = 0;
        uint32_t hms = 0;
        if (used) {
            struct timespec t {};
            t.tv_sec = static_cast<time_t>(e.time);
            DateTime_t d{};
            if (conv_time_to_date(&t, &d) != 0) {
                // Packs date and time as decimal digits: 7 March 2024, 14:05:09 becomes 20240307
                // and 140509. Both stay 0 if the conversion fails.
                ymd = d.YEAR * 10000u + d.MONTH * 100u + d.DAY;
                hms = d.HOUR * 10000u + d.MINUTE * 100u + d.SECOND;
            }
        }
        cal_error_timestamp_yyyymmdd()[i] = ymd;
        cal_error_timestamp_hhmmss()[i] = hms;
        cal_error_duration()[i] = used ? e.duration : 0;
        cal_error_count()[i] = used ? e.count : 0;
        cal_error_active()[i] = used ? (e.flags & ERROR_MGR_FLAG_ACTIVE) : 0;
        cal_error_mil()[i] = used ? ((e.flags & ERROR_MGR_FLAG_LAMP) != 0 ? 1 : 0) : 0;
    }
    g.release();
}

void error_mgr_1000ms() {
    if (storeRuns < kStoreSkipRuns) {
        ++storeRuns;
        return;
    }
    storeStep();
}

int error_mgr_shellDump(int, char**) {
    static const char* const stars =
        "*************************************************************************\n\r";
    static const char* const dashes =
        "-------------------------------------------------------------------------\n\r";
    static const char* const banner[6] = {
        "   _____                       __  __                                   \n\r",
        "  | ____|_ __ _ __ ___  _ __  |  \\/  | __ _ _ __                        \n\r",
        "  |  _| | '__| '__/ _ \\| '__| | |\\/| |/ _` | '__|                       \n\r",
        "  | |___| |  | | | (_) | |    | |  | | (_| | |                          \n\r",
        "  |_____|_|  |_|  \\___/|_|    |_|  |_|\\__, |_|                          \n\r",
        "                                      |___/                             \n\r",
    };
    rtp_printf("%s", stars);
    rtp_printf("\n\r");
    for (const char* line : banner) {
        rtp_printf("%s", line);
    }
    rtp_printf("Source PID:0x%X (Path/Type hexadecimal) \n\r\n\r",
               static_cast<unsigned>(AppMan_getPID()));
    rtp_printf("   Path    Type      Duration(s)  Active  Timestamp              Count \n\r");
    rtp_printf("%s", dashes);
    uint8_t buffer[1024];
    // Works on a copied snapshot, so the mutex is not held during the slow output.
    const uint8_t n = error_mgr_get_data(buffer, sizeof buffer);
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* r = buffer + i * ERROR_MGR_RECORD_SIZE;
        struct timespec t {};
        t.tv_sec = static_cast<time_t>(get32(r + 4));
        DateTime_t d{};
        conv_time_to_date(&t, &d);
        rtp_printf(
            "   0x%04X  0x%04X     %6.1f      %s   %4d.%02d.%02d %02d:%02d:%02d    %d   \n\r",
            get16(r), get16(r + 2), get16(r + 8) * 0.1, (r[11] & 1) != 0 ? "TRUE " : "FALSE",
            d.YEAR, d.MONTH, d.DAY, d.HOUR, d.MINUTE, d.SECOND, r[10]);
    }
    if (n > 0) {
        rtp_printf("\n\r    %u error(s) read                                                 \n\r",
                   static_cast<unsigned>(n));
        rtp_printf("%s", dashes);
    } else {
        rtp_printf("   -       -         -            -       -                      -     \n\r");
        rtp_printf("   no errors read                                                    \n\r");
    }
    rtp_printf("%s", stars);
    return 0;
}

namespace {
// Takes the field by reference so that it is read only once the mutex is held; by value, it would
// be read before the lock. A failed lock gives 0, which the caller cannot tell from a real 0.
uint32_t underMutex(const uint32_t& field) {
    SemTry g(ErrorMgr_State.mutex, WAIT_FOREVER);
    if (!g) {
        return 0;
    }
    const uint32_t v = field;
    g.release();
    return v;
}
}  // namespace

uint32_t error_mgr_numEntries() {
    return underMutex(ErrorMgr_State.numEntries);
}
uint32_t error_mgr_changeCounter() {
    return underMutex(ErrorMgr_State.changeCounter);
}
uint32_t error_mgr_storedCounter() {
    return underMutex(ErrorMgr_State.storedCounter);
}
