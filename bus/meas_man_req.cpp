/*
 * Handles the messages that start, stop, re-time and query measurement lists, with one command
 * family that lists addresses and a second that lists variable names. meas_man_req_register binds
 * the handlers and makes the lock that the name requests need. An address list is built in two
 * steps: meas_man_create leaves it waiting for a path, and meas_man_openreply attaches the FIFO
 * and answers. A name list is built in one step, because the requester sends along the handle of a
 * FIFO it has reserved. The lists are shared under meas_man_table_lock, while FIFO handles of open
 * name requests sit in the reserved table until a reply or a time limit removes them.
 */
#include "bus/meas_man_req_internal.h"

#include <atomic>
#include <cstring>

#include "bus/bus_wire.h"
#include "bus/comint.h"
#include "bus/gw_meas.h"
#include "bus/meas_man.h"
#include "bus/meascalinfo.h"
#include "bus/routing.h"
#include "bus/sernet_man.h"
#include "frame/appl_param.h"
#include "frame/syslogx.h"
#include "platform/rtos/rtos.h"

namespace {

constexpr uint16_t CMD_CREATE = 0x500;
constexpr uint16_t CMD_CREATE_REPLY = 0x501;
constexpr uint16_t CMD_BREAK = 0x502;
constexpr uint16_t CMD_SPEED = 0x503;
constexpr uint16_t CMD_KILL = 0x504;
constexpr uint16_t CMD_STATE = 0x505;
constexpr uint16_t CMD_CREATE2 = 0x510;
constexpr uint16_t CMD_CREATE2_REPLY = 0x511;
constexpr uint16_t CMD_BREAK2 = 0x512;
constexpr uint16_t CMD_BREAK2_REPLY = 0x513;
constexpr uint16_t CMD_SPEED2 = 0x514;
constexpr uint16_t CMD_SPEED2_REPLY = 0x515;
constexpr uint16_t CMD_STATE2 = 0x516;
constexpr uint16_t CMD_STATE2_REPLY = 0x517;
constexpr uint16_t CMD_TIDY_UP = 0x1100;
constexpr uint32_t MAX_NAMES = 200;
// Leaves room for the terminator in resolveName's buffer of 200 characters.
constexpr size_t MAX_NAME_LEN = 199;
constexpr uint32_t NAME_LIST_LIMIT = 1468;
constexpr uint32_t RESERVED_MAX = 256;
// Counted in steps of 10 by meas_man_req_10ms, so a reservation runs out on the 300th call after
// it was added.
constexpr uint32_t RESERVED_LIMIT_MS = 3000;

// The payload pointer refers into the message buffer, so a request_t is valid only as long as that
// message.
struct request_t {
    comint_hdr_t hdr;
    const uint8_t* payload;
};

request_t readRequest(const uint8_t* msg) {
    request_t r{};
    comint_hdr_read(msg, &r.hdr);
    r.payload = msg + COMINT_HDR_SIZE;
    return r;
}

void send(uint8_t* msg) {
    comint_put_cmd(msg, 1);
}

// Reply with no payload but a u32 result (0x513, 0x515, 0x517) or none.
void sendShort(uint16_t cmd, uint16_t dst, uint32_t sref, uint32_t pref, bool withResult,
               uint32_t result) {
    uint8_t msg[COMINT_HDR_SIZE + 4];
    comint_hdr_set(msg, cmd, withResult ? 4 : 0, app_pid, dst, sref, pref);
    if (withResult) {
        bus_put32(msg + COMINT_HDR_SIZE, result);
    }
    send(msg);
}

// The sender reference and the payload are both 0 here, where a successful reply carries the list
// handle and the consumer's FIFO reference. The requester can still match it by its own reference.
void createFailure(uint16_t requester, uint32_t request_ref) {
    uint8_t msg[COMINT_HDR_SIZE + 4] = {};
    comint_hdr_set(msg, CMD_CREATE_REPLY, 4, app_pid, requester, 0, request_ref);
    send(msg);
}

// Sends back the requester's FIFO handle as sender reference, so that meas_man_meas2_create_reply
// can find the reservation and free it. The zeroed first word stands where a success has the list
// handle, and 12 bytes is also shorter than the 16 that a success needs.
void create2Failure(const comint_hdr_t& h) {
    uint8_t msg[COMINT_HDR_SIZE + 12] = {};
    comint_hdr_set(msg, CMD_CREATE2_REPLY, 12, app_pid, h.src_pid, h.peer_ref, h.sender_ref);
    send(msg);
}

// memcpy takes the bit pattern without breaking the aliasing rules; 1.0f gives 0x3F800000.
uint32_t floatBits(float value) {
    uint32_t bits;
    memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Copies into a zeroed buffer of full message size, so a short reply reads as zeros past its end
// and a long one is cut. meas_man_openreply then judges the length from the header.
void openReplyCompletion(void*, const uint8_t* data, uint32_t length) {
    uint8_t msg[COMINT_MSG_SIZE] = {};
    memcpy(msg, data, length < sizeof msg ? length : sizeof msg);
    meas_man_openreply(msg);
}

bool sizeMarker(int32_t w) {
    return w == MEAS_GROUP_8 || w == MEAS_GROUP_4 || w == MEAS_GROUP_2 || w == MEAS_GROUP_1;
}

// Receiving FIFO handles of name requests awaiting their reply.
struct reserved_t {
    // 0 marks a free slot, so the zero-initialised table starts out empty.
    uint32_t handle;
    uint32_t age_ms;
    uint16_t provider;
};
reserved_t reserved[RESERVED_MAX];
// Never deleted: a failed take (the lock could not be made) leaves the table used unguarded
// rather than reservations refused.
SEM_ID reserved_lock = nullptr;

// Takes the first free slot and starts its age at 0. False means that no slot was free, and
// meas_man_create2 then gives up the request.
bool reservedAdd(uint32_t handle, uint16_t provider) {
    bool added = false;
    SemLock guard(reserved_lock);
    for (auto& r : reserved) {
        if (r.handle == 0) {
            r = reserved_t{handle, 0, provider};
            added = true;
            break;
        }
    }
    return added;
}

// Succeeds once per reservation: the slot is cleared, so a second reply for the same handle is no
// longer recognised.
bool reservedTake(uint32_t handle) {
    bool found = false;
    SemLock guard(reserved_lock);
    for (auto& r : reserved) {
        // Without the test for 0, a handle of 0 would match the free slots and count as reserved.
        if (r.handle == handle && handle != 0) {
            r.handle = 0;
            found = true;
        }
    }
    return found;
}

}  // namespace

// The bytes are laid out in memory in the order bus_put32 writes and read back as one word. The
// numeric value therefore depends on the host's byte order, but storing it gives the wire bytes.
uint32_t htonl_float(float value) {
    uint8_t be[4];
    bus_put32(be, floatBits(value));
    uint32_t out;
    memcpy(&out, be, sizeof out);
    return out;
}

void meas_man_req_register() {
    // The lock comes before the handlers, so that a handler running at once finds it. A second
    // call keeps the existing lock.
    if (reserved_lock == nullptr) {
        reserved_lock = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
    }
    ci_register_handler(CMD_CREATE, meas_man_create);
    ci_register_handler(CMD_BREAK, meas_man_break);
    ci_register_handler(CMD_SPEED, meas_man_speed);
    ci_register_handler(CMD_KILL, meas_man_kill_my_measurements);
    ci_register_handler(CMD_STATE, meas_man_get_measurement_state);
    ci_register_handler(CMD_CREATE2, meas_man_create2_cmd);
    ci_register_handler(CMD_CREATE2_REPLY, meas_man_meas2_create_reply);
    ci_register_handler(CMD_BREAK2, meas_man_break2);
    ci_register_handler(CMD_BREAK2_REPLY, meas_man_break2_reply);
    ci_register_handler(CMD_SPEED2, meas_man_speed2);
    ci_register_handler(CMD_SPEED2_REPLY, meas_man_speed2_reply);
    ci_register_handler(CMD_STATE2, meas_man_get_measurement_state2);
    ci_register_handler(CMD_STATE2_REPLY, meas_man_get_measurement_state2_reply);
}

// Must be called every 10 ms, since the ages are counted by calls and not read from a clock.
void meas_man_req_10ms() {
    if (reserved_lock == nullptr) {
        return;
    }
    SemLock guard(reserved_lock);
    for (auto& r : reserved) {
        if (r.handle != 0) {
            r.age_ms += 10;
            if (r.age_ms >= RESERVED_LIMIT_MS) {
                // A local provider that made the FIFO samples into it: it stays with its list.
                dynkomm_fifo_t* f = nullptr;
                // The handle is kept only if the provider is this process and the FIFO can be
                // looked up; in the other cases it is freed.
                if (r.provider != app_pid || dynkomm_get_fifo(r.handle, &f) != 1) {
                    dynkomm_fifo_free(r.handle);
                }
                // The slot is given up in both cases. A reply that comes later fails reservedTake,
                // and its list is then stopped with CMD_BREAK2.
                r.handle = 0;
            }
        }
    }
}

uint32_t meas_man_req_reserved_count() {
    uint32_t n = 0;
    SemLock guard(reserved_lock);
    for (auto& r : reserved) {
        n += r.handle != 0 ? 1 : 0;
    }
    return n;
}

static MeasManMasterPeer masterCcp;
static MeasManMasterPeer masterXcp;

// Copies both peers. meas_man_create passes over a peer that lacks either callback.
void meas_man_setMasterPeers(const MeasManMasterPeer& ccp, const MeasManMasterPeer& xcp) {
    masterCcp = ccp;
    masterXcp = xcp;
}

// ---- address family ---------------------------------------------------------------------------

void meas_man_create(uint8_t* msg) {
    // The payload is six 16-bit fields followed by the list words from byte 12. The success reply
    // does not come from here: it is sent by meas_man_openreply once the path is open. A failure
    // on the way is answered at once with createFailure.
    request_t r = readRequest(msg);
    const uint8_t* p = r.payload;
    uint16_t raster = bus_get16(p);
    uint16_t divisor = bus_get16(p + 2);
    uint16_t sample_size = bus_get16(p + 4);
    uint16_t length = bus_get16(p + 6);
    uint16_t slots = bus_get16(p + 8);
    uint16_t flags = bus_get16(p + 10);
    uint16_t requester = r.hdr.src_pid;
    if (length > r.hdr.length - 12u || length % 4 != 0 || length == 0 || mm_magics == nullptr) {
        syslogx(LOG_ERR_P, "meas_man_create(): list length %u refused, pid 0x%02X", length,
                requester);
        createFailure(requester, r.hdr.sender_ref);
        return;
    }
    uint32_t nwords = length / 4u;
    int32_t words[MEAS_MAX_CMD_LIST / 4];
    for (uint32_t i = 0; i < nwords; i++) {
        words[i] = static_cast<int32_t>(bus_get32(p + 12 + 4 * i));
    }
    meas_adr_check_t c{};
    int check = meas_list_request_check(words, nwords, raster, slots, sample_size, &c);
    if (check != MEAS_CHECK_OK) {
        syslogx(LOG_ERR_P, "meas_man_create(): list refused (%d), pid 0x%02X, raster %u", check,
                requester, raster);
        createFailure(requester, r.hdr.sender_ref);
        return;
    }
    // Held until the function ends, apart from the failure exits. meas_man_openreply takes the
    // same lock, so a reply handled on another task waits until fifo_handle has been stored.
    SemLock table(meas_man_table_lock());
    meas_man_list_t* l = meas_man_list_alloc(nwords);
    if (l == nullptr || !meas_man_list_register(l)) {
        meas_man_list_free(l);
        table.release();
        createFailure(requester, r.hdr.sender_ref);
        return;
    }
    l->requester_pid = requester;
    l->dst_pid = requester;
    l->requester_ref = r.hdr.sender_ref;
    l->raster = raster;
    l->divisor = divisor;
    l->countdown = divisor;
    l->flags = flags;
    l->adr_size = static_cast<uint16_t>(length);
    l->items = static_cast<uint16_t>(c.items);
    l->sample_size = sample_size;
    // Every item of 512 or more gets its handle, in size groups and raw groups alike (the reply
    // reads each item's latency from it); markers, terminators and smaller items get none.
    bool inGroup = false;
    // inGroup tells a marker from an item by position. In the words marker, A, B, 0, marker, C, 0,
    // 0 the first word opens a group, A and B are items, 0 closes it, and C is the item of the
    // second group. The last 0 comes outside a group and leaves inGroup false.
    for (uint32_t i = 0; i < nwords; i++) {
        int32_t w = words[i];
        l->words[i] = w;
        if (!inGroup) {
            inGroup = w != 0;
            continue;
        }
        if (w == 0) {
            inGroup = false;
        } else if (static_cast<uint32_t>(w) >= MEAS_HANDLE_MIN_ADDR) {
            seramMeasSetupMeas(static_cast<meas_adr_t>(w), raster, &l->handles[i]);
        }
    }
    // A list of one DAQ list's master channels is filled by that master, not by the raster.
    if ((flags & MEAS_FLAG_MASTER) != 0) {
        // The CCP peer is asked first, and the first one that accepts the list gets it.
        for (const MeasManMasterPeer* m : {&masterCcp, &masterXcp}) {
            void* daq = nullptr;
            if (m->checkMeasList != nullptr && m->measlist_create != nullptr &&
                m->checkMeasList(l->words, length, &daq, false) == 1) {
                // Replaces the raster in the list only. The item handles were set up with the
                // requested raster, and the path below is opened with it too.
                l->raster = MEAS_RASTER_MASTER;
                l->master_stop = m->measlist_create(l, daq);
                break;
            }
        }
    }
    // Needed before dynkomm_openpath, which is given the reference so that the reply ends up in
    // openReplyCompletion.
    l->completion_ref = routing_completion_callback(openReplyCompletion, nullptr);
    if (l->completion_ref == 0) {
        // The handle goes before the memory, so that a look-up cannot reach a freed list.
        meas_man_list_unregister(l);
        meas_man_list_free(l);
        table.release();
        createFailure(requester, r.hdr.sender_ref);
        return;
    }
    // The list has to be waiting before the path is requested, because meas_man_openreply ignores
    // a list that is not.
    meas_man_wait_path(l);
    l->fifo_handle = dynkomm_openpath(app_pid, requester, sample_size, raster, slots,
                                      flags & MEAS_FLAG_QUEUE, l->completion_ref, l->server_handle);
}

void meas_man_openreply(uint8_t* msg) {
    request_t r = readRequest(msg);
    // Three 32-bit references and one 16-bit pid make up the 14 bytes read below.
    if (r.hdr.length < 14) {
        return;
    }
    uint32_t ref = bus_get32(r.payload);
    uint32_t fifo_ref = bus_get32(r.payload + 4);
    uint32_t consumer_ref = bus_get32(r.payload + 8);
    uint16_t dst = bus_get16(r.payload + 12);
    SemLock table(meas_man_table_lock());
    meas_man_list_t* l = meas_man_find(ref);
    // Drops replies for lists that are gone, no longer waiting or of the name family, so a
    // repeated reply does nothing. meas_man_unwait_path stands last, so it is called only for a
    // list that passed the other tests.
    if (l == nullptr || l->marker != MEAS_MARKER_WAITING || l->second_gen ||
        !meas_man_unwait_path(l)) {
        table.release();
        return;
    }
    dynkomm_fifo_t* f = nullptr;
    if (fifo_ref != 0 && dynkomm_get_fifo(fifo_ref, &f) != 1) {
        f = nullptr;
    }
    if (f == nullptr) {
        // Takes the pid and reference from the list, so it must run before the list is freed.
        createFailure(l->requester_pid, l->requester_ref);
        if (fifo_ref != 0) {
            dynkomm_fifo_free(fifo_ref);
        }
        meas_man_list_unregister(l);
        meas_man_list_free(l);
        table.release();
        return;
    }
    meas_man_take_fifo(l, f, fifo_ref);
    l->peer_fifo_ref = consumer_ref;
    // Replaces the requester's pid, which meas_man_create had entered for the time being.
    l->dst_pid = dst;
    if ((l->flags & MEAS_FLAG_OFFLINE) != 0) {
        meas_man_offline_requested();
    }
    // Reply: consumer-side FIFO reference and the latency of every item word.
    uint8_t reply[COMINT_MSG_SIZE] = {};
    uint8_t* p = reply + COMINT_HDR_SIZE;
    bus_put32(p, consumer_ref);
    uint32_t n = 0;
    // The bound keeps the reply within one message: latencies that no longer fit are left out, and
    // the length sent counts only those written.
    for (uint32_t i = 0; i < l->nwords && 4 + 2 * (n + 1) <= COMINT_MAX_PAYLOAD; i++) {
        int32_t w = l->words[i];
        // Markers and terminators get no entry, so the latencies are packed in item order. The
        // third item's latency is at payload byte 4 + 2 * 2 = 8, whichever group it belongs to.
        if (w == 0 || sizeMarker(w)) {
            continue;
        }
        bus_put16(p + 4 + 2 * n, static_cast<uint16_t>(seramMeasGetLatency(&l->handles[i])));
        n++;
    }
    comint_hdr_set(reply, CMD_CREATE_REPLY, static_cast<uint16_t>(4 + 2 * n), app_pid,
                   l->requester_pid, l->server_handle, l->requester_ref);
    meas_man_activate(l);
    send(reply);
}

// Stops a list only for the pid that requested it, and only if it belongs to the address family.
// On success no reply is sent from here; otherwise CMD_TIDY_UP goes back with the sender's own
// reference.
void meas_man_break(uint8_t* msg) {
    request_t r = readRequest(msg);
    SemLock table(meas_man_table_lock());
    meas_man_list_t* l = meas_man_find(r.hdr.peer_ref);
    // meas_man_stop is the last operand, so it runs only after the ownership tests have passed.
    bool stopped = l != nullptr && !l->second_gen && l->requester_pid == r.hdr.src_pid &&
                   meas_man_stop(l, 0) == 1;
    table.release();
    if (!stopped) {
        sendShort(CMD_TIDY_UP, r.hdr.src_pid, 0, r.hdr.sender_ref, false, 0);
    }
}

// Sends no answer: a request for an unknown list, an inactive one or one of another pid is dropped
// silently.
void meas_man_speed(uint8_t* msg) {
    request_t r = readRequest(msg);
    SemLock table(meas_man_table_lock());
    meas_man_list_t* l = meas_man_find(r.hdr.peer_ref);
    if (l != nullptr && l->marker == MEAS_MARKER_ACTIVE && l->requester_pid == r.hdr.src_pid) {
        meas_man_set_speed(l, bus_get16(r.payload), true);
    }
}

void meas_man_kill_my_measurements(uint8_t* msg) {
    request_t r = readRequest(msg);
    SemLock table(meas_man_table_lock());
    meas_man_kill_pid(r.hdr.src_pid);
}

void meas_man_get_measurement_state(uint8_t* msg) {
    // Until the manager is ready no reply is sent at all, as a "no" could not be told from a real
    // answer.
    if (!meas_man_ready()) {
        return;
    }
    request_t r = readRequest(msg);
    // For this command the peer reference carries the pid being asked about and not a list handle.
    bool found = meas_man_has_lists_of(static_cast<uint16_t>(r.hdr.peer_ref));
    // The answer is the command code itself, so no payload is needed.
    sendShort(found ? CI_RETURN_TRUE : CI_RETURN_FALSE, r.hdr.src_pid, 0, r.hdr.sender_ref, false,
              0);
}

// ---- name family, server side -----------------------------------------------------------------

namespace {

struct name_item_t {
    uint32_t word;
    uint32_t size;
    // Position of the name in the request, with skipped names counted. If the second of three
    // names is refused, the two items carry 0 and 2, which lets the requester match them to its
    // own list.
    uint16_t name_index;
    const meascalinfo_t* info;
};

// One name of the request resolved, or false (logged where the reason is worth it).
bool resolveName(const char* text, size_t len, const meascalinfo_t** info, uint32_t* index) {
    // The caller must have checked len against MAX_NAME_LEN, since the name and its terminator are
    // copied without a further test.
    char name[MAX_NAME_LEN + 1];
    memcpy(name, text, len);
    name[len] = '\0';
    *index = 0;
    bool element = false;
    if (len > 0 && name[len - 1] == ']') {
        // The last bracket counts. For "abc[12]" len is 7 and the bracket is at 3, which leaves 7
        // - 1 - 3 - 1 = 2 digits. They give index 12, and overwriting the bracket leaves "abc" for
        // the look-up.
        char* open = strrchr(name, '[');
        size_t digits = open != nullptr ? static_cast<size_t>(name + len - 1 - open - 1) : 0;
        // Nine digits give at most 999999999, which fits in 32 bits, so the conversion below
        // cannot overflow.
        bool ok = open != nullptr && digits > 0 && digits <= 9;
        for (size_t i = 0; ok && i < digits; i++) {
            ok = open[1 + i] >= '0' && open[1 + i] <= '9';
        }
        if (!ok) {
            syslogx(LOG_ERR_P, "meas_man_create2_cmd(): measlist parse error (%s)", name);
            return false;
        }
        uint32_t v = 0;
        for (size_t i = 0; i < digits; i++) {
            v = v * 10 + static_cast<uint32_t>(open[1 + i] - '0');
        }
        *index = v;
        *open = '\0';
        element = true;
    }
    const meascalinfo_t* ri = meascalinfo_getInfo(name);
    // A variable of another device (a master channel) is not measured here.
    if (ri == nullptr || (meascalinfo_measAdr(ri) >> 24) != (app_pid & 0xFFu)) {
        return false;
    }
    // The form of the name must match the variable. With a dLength of 1 even "[0]" is refused,
    // with more than 1 an index is required, and a dLength of 4 accepts the indices 0 to 3.
    if (element && ri->dLength == 1) {
        syslogx(LOG_ERR_P,
                "meas_man_create2_cmd(): array element request, but %s is scalar, ignored", name);
        return false;
    }
    if (!element && ri->dLength > 1) {
        syslogx(LOG_ERR_P, "meas_man_create2_cmd(): %s is array, but scalar requested, ignored",
                name);
        return false;
    }
    if (element && *index >= ri->dLength) {
        syslogx(LOG_ERR_P, "meas_man_create2_cmd(): index %u of %s out of range, ignored", *index,
                name);
        return false;
    }
    *info = ri;
    return true;
}

// The pair inverts raw = sens * value + offset. With sens 4 and offset 8 the results are 0.25 and
// -2, so a raw 20 becomes 20 * 0.25 - 2 = 3.
void scaling(const meascalinfo_t* info, float* factor, float* offset) {
    // A sens of 0 would make both divisions meaningless; the variable stays in the list with
    // factor 0.
    if (info->sens == 0.0f) {
        SYSLOGX_ONCE(LOG_WARN_P, "meas_man_create2_cmd(): variable with sens 0, factor 0 sent");
        *factor = 0.0f;
        *offset = 0.0f;
        return;
    }
    *factor = 1.0f / info->sens;
    *offset = -info->offset / info->sens;
}

}  // namespace

// Resolves the names, sorts the variables into size groups, builds the list, links it to the
// requester's FIFO and replies with one record per variable. A name that cannot be measured is
// skipped, and the request goes on as long as at least one is left.
void meas_man_create2_cmd(uint8_t* msg) {
    request_t r = readRequest(msg);
    const uint8_t* p = r.payload;
    uint16_t raster = bus_get16(p);
    uint16_t divisor = bus_get16(p + 2);
    uint16_t length = bus_get16(p + 4);
    uint16_t count = bus_get16(p + 6);
    uint16_t slots = bus_get16(p + 8);
    // Other flag bits are dropped. The reply carries the masked value, so the requester learns
    // which flags took effect.
    uint16_t flags = bus_get16(p + 10) & (MEAS_FLAG_QUEUE | MEAS_FLAG_OFFLINE | MEAS_FLAG_KEEP_TS0);
    if (length > r.hdr.length - 12u || mm_magics == nullptr) {
        syslogx(LOG_ERR_P, "meas_man_create2_cmd(): name list length %u refused", length);
        create2Failure(r.hdr);
        return;
    }
    const char* names = reinterpret_cast<const char*>(p + 12);
    name_item_t items[MEAS_MAX_NAME_ITEMS];
    uint32_t n = 0;
    uint32_t pos = 0;
    // idx also counts names that are skipped below, which keeps name_index equal to the position
    // in the request.
    for (uint32_t idx = 0; pos < length && idx < count && idx < MAX_NAMES; idx++) {
        // The search stops at the end of the list. An unterminated last name is dropped, while the
        // names before it stay.
        const void* z = memchr(names + pos, 0, length - pos);
        if (z == nullptr) {
            syslogx(LOG_ERR_P,
                    "meas_man_create2_cmd(): measlist no chr(0) ending, remaining ignored");
            break;
        }
        size_t len = static_cast<size_t>(static_cast<const char*>(z) - (names + pos));
        const char* text = names + pos;
        // Moved on before the name is judged, so that each continue below goes to the next name.
        pos += static_cast<uint32_t>(len) + 1;
        if (len > MAX_NAME_LEN) {
            syslogx(LOG_ERR_P, "meas_man_create2_cmd(): name too long, signal ignored");
            continue;
        }
        const meascalinfo_t* info = nullptr;
        uint32_t index = 0;
        if (!resolveName(text, len, &info, &index)) {
            continue;
        }
        uint32_t size = getSizeofType(info->dType);
        // The list has groups for 4, 2 and 1 bytes only, so a type of another size has no place in
        // it.
        if (size != 1 && size != 2 && size != 4) {
            continue;
        }
        // For a variable at 0x1000 with 4-byte elements, index 3 gives 0x100C. Keeping 24 bits
        // also means that the word is never negative and cannot be taken for a size marker.
        uint32_t word = (info->pAdr + size * index) & 0xFFFFFFu;
        if (word == 0) {
            // Offset 0 of the area would read as a group end: the list cannot name it.
            syslogx(LOG_ERR_P, "meas_man_create2_cmd(): %s at address 0 not measurable, ignored",
                    text);
            continue;
        }
        // Too many variables refuse the whole request instead of shortening the list. Names
        // skipped earlier do not count.
        if (n == MEAS_MAX_NAME_ITEMS) {
            syslogx(LOG_ERR_P, "meas_man_create2_cmd(): more than %u variables, list refused",
                    MEAS_MAX_NAME_ITEMS);
            create2Failure(r.hdr);
            return;
        }
        items[n++] = name_item_t{word, size, static_cast<uint16_t>(idx), info};
    }
    if (n == 0) {
        create2Failure(r.hdr);
        return;
    }
    // Three groups: 4-, 2- and 1-byte values, each in request order.
    int32_t words[MEAS_MAX_NAME_ITEMS + 7];
    // Maps the k-th address word back to its entry in items, since grouping changes the order. The
    // 7 extra places in words are for three markers, three group ends and the list end.
    uint16_t order[MEAS_MAX_NAME_ITEMS];
    uint32_t nw = 0;
    uint32_t no = 0;
    // Going from large to small keeps each value aligned to its own size without padding. A
    // request for a (1 byte), b (4) and c (2) becomes -4, b, 0, -2, c, 0, -1, a, 0, 0, and order
    // holds 1, 2, 0.
    for (uint32_t size : {4u, 2u, 1u}) {
        bool any = false;
        for (uint32_t i = 0; i < n; i++) {
            if (items[i].size != size) {
                continue;
            }
            if (!any) {
                words[nw++] = -static_cast<int32_t>(size);
                any = true;
            }
            words[nw++] = static_cast<int32_t>(items[i].word);
            order[no++] = static_cast<uint16_t>(i);
        }
        if (any) {
            words[nw++] = 0;
        }
    }
    words[nw++] = 0;
    meas_adr_check_t c{};
    // The request names no sample size, so the maximum is passed in and the size in use is taken
    // from c afterwards.
    int check = meas_list_request_check(words, nw, raster, slots, MEAS_MAX_SAMPLE, &c);
    if (check != MEAS_CHECK_OK) {
        syslogx(LOG_ERR_P, "meas_man_create2_cmd(): list refused (%d), raster %u", check, raster);
        create2Failure(r.hdr);
        return;
    }
    // Rounds up to a multiple of four: 11 becomes 12, and 12 stays 12.
    uint16_t slot_size = static_cast<uint16_t>((c.sample_size + 3u) & ~3u);
    SemLock table(meas_man_table_lock());
    meas_man_list_t* l = meas_man_list_alloc(nw);
    if (l == nullptr) {
        table.release();
        syslogx(LOG_ERR_P, "meas_man_create2_cmd(): could not get memory for measlist");
        create2Failure(r.hdr);
        return;
    }
    if (!meas_man_list_register(l)) {
        meas_man_list_free(l);
        table.release();
        syslogx(LOG_ERR_P, "meas_man_create2_cmd(): could not get magic number");
        create2Failure(r.hdr);
        return;
    }
    l->second_gen = 1;
    l->raster = raster;
    l->divisor = divisor;
    l->countdown = 0;
    l->flags = flags;
    l->items = static_cast<uint16_t>(n);
    l->adr_size = static_cast<uint16_t>(nw * 4);
    l->requester_pid = r.hdr.src_pid;
    l->dst_pid = r.hdr.src_pid;
    l->peer_fifo_ref = r.hdr.peer_ref;
    l->sample_size = c.sample_size;
    uint8_t reply[COMINT_MSG_SIZE] = {};
    uint8_t* rp = reply + COMINT_HDR_SIZE;
    // Item values begin at byte 4 of a sample. With b, c and a of 4, 2 and 1 bytes the offsets are
    // 4, 8 and 10.
    uint32_t offset = 4;
    uint32_t k = 0;
    for (uint32_t i = 0; i < nw; i++) {
        l->words[i] = words[i];
        // Markers and terminators are passed over, so k advances with the address words and stays
        // in step with order.
        if (words[i] <= 0) {
            continue;
        }
        seramMeasSetupMeas(static_cast<meas_adr_t>(words[i]), raster, &l->handles[i]);
        const name_item_t& it = items[order[k]];
        // Records are 20 bytes long and follow a 16-byte head, so the third begins at payload byte
        // 56.
        uint8_t* rec = rp + 16 + 20 * k;
        float factor = 0.0f;
        float off = 0.0f;
        scaling(it.info, &factor, &off);
        bus_put16(rec, static_cast<uint16_t>(offset));
        bus_put16(rec + 2, it.name_index);
        bus_put16(rec + 4, static_cast<uint16_t>(seramMeasGetLatency(&l->handles[i])));
        rec[6] = static_cast<uint8_t>(it.info->dType);
        rec[7] = 0;
        bus_put32(rec + 8, floatBits(factor));
        bus_put32(rec + 12, floatBits(off));
        bus_put32(rec + 16, it.info->bitmask);
        offset += it.size;
        k++;
    }
    // The peer reference is the FIFO handle that the requester reserved in meas_man_create2. The
    // FIFO linked here has a handle of its own, which the list keeps for meas_man_break2.
    dynkomm_fifo_t* f = dynkomm_fifo_link(r.hdr.peer_ref, app_pid, r.hdr.src_pid, raster, slots,
                                          slot_size, flags & MEAS_FLAG_QUEUE);
    if (f == nullptr) {
        syslogx(LOG_ERR_P, "meas_man_create2_cmd(): could not link dynkomm fifo");
        // Removes the handle before the memory is freed, so that the list can no longer be found
        // through it.
        magicNumber_deleteMagic_noTimeout(mm_magics, l->server_handle);
        l->server_handle = 0;
        meas_man_list_free(l);
        table.release();
        create2Failure(r.hdr);
        return;
    }
    meas_man_take_fifo(l, f, f->own_handle);
    bus_put32(rp, l->server_handle);
    bus_put16(rp + 4, slots);
    bus_put16(rp + 6, slot_size);
    bus_put16(rp + 8, flags);
    bus_put16(rp + 10, raster);
    bus_put32(rp + 12, n);
    comint_hdr_set(reply, CMD_CREATE2_REPLY, static_cast<uint16_t>(16 + 20 * n), app_pid,
                   r.hdr.src_pid, r.hdr.peer_ref, r.hdr.sender_ref);
    l->marker = MEAS_MARKER_ACTIVE;
    // The reply goes out before the list is activated, but the table lock is still held. A break
    // or speed request handled on another task therefore waits until activation is done.
    send(reply);
    meas_man_activate(l);
}

void meas_man_break2(uint8_t* msg) {
    request_t r = readRequest(msg);
    SemLock table(meas_man_table_lock());
    meas_man_list_t* l = meas_man_find(r.hdr.peer_ref);
    uint32_t fifo = 0;
    bool stopped = false;
    if (l != nullptr && l->second_gen && l->requester_pid == r.hdr.src_pid) {
        // The FIFO is found by its handle in this process's table, never by the requester's
        // reference, which names a FIFO of the requester's table.
        uint32_t own = l->fifo_handle;
        uint16_t requester = l->requester_pid;
        // The handle is withdrawn first, so no later request finds a list that is being stopped.
        // The values needed afterwards were copied above, as l is not used once meas_man_stop has
        // run.
        meas_man_list_unregister(l);
        stopped = meas_man_stop(l, 1) == 1;
        // The result travels as sender reference, which meas_man_break2_reply takes as the handle
        // of the FIFO to free on its side. It stays 0 if nothing was stopped.
        fifo = stopped ? dynkomm_fifo_unlink(requester, app_pid, own) : 0;
    }
    table.release();
    // A sender reference of 0 asks for no answer; meas_man_meas2_create_reply uses this when it
    // gives up a list.
    if (r.hdr.sender_ref != 0) {
        sendShort(CMD_BREAK2_REPLY, r.hdr.src_pid, fifo, r.hdr.sender_ref, true, stopped ? 1 : 0);
    }
}

// Unlike the address family, this one is always answered: 1 if the list was found and belongs to
// the sender, otherwise 0.
void meas_man_speed2(uint8_t* msg) {
    request_t r = readRequest(msg);
    SemLock table(meas_man_table_lock());
    meas_man_list_t* l = meas_man_find(r.hdr.peer_ref);
    bool valid = l != nullptr && l->second_gen && l->requester_pid == r.hdr.src_pid;
    if (valid) {
        meas_man_set_speed(l, bus_get16(r.payload), false);
    }
    table.release();
    sendShort(CMD_SPEED2_REPLY, r.hdr.src_pid, r.hdr.peer_ref, r.hdr.sender_ref, true,
              valid ? 1 : 0);
}

void meas_man_get_measurement_state2(uint8_t* msg) {
    if (!meas_man_ready()) {
        return;
    }
    request_t r = readRequest(msg);
    // As in the address family, the peer reference holds a pid here.
    bool found = meas_man_has_lists_of(static_cast<uint16_t>(r.hdr.peer_ref));
    sendShort(CMD_STATE2_REPLY, r.hdr.src_pid, r.hdr.peer_ref, r.hdr.sender_ref, true,
              found ? 1 : 0);
}

// ---- name family, requesting side -------------------------------------------------------------

int meas_man_create2(uint32_t reference, const char* names, uint16_t provider_pid, uint16_t raster,
                     uint16_t divisor, uint16_t names_length, uint16_t name_count, uint16_t slots,
                     uint16_t flags) {
    // Returns 1 once the request is queued, which does not yet mean that a list exists. The
    // outcome reaches the gateway later through meas_man_meas2_create_reply. The names must fit in
    // one message behind the 12 bytes of fixed fields.
    if (names == nullptr || names_length >= NAME_LIST_LIMIT ||
        names_length > COMINT_MAX_PAYLOAD - 12u) {
        return 0;
    }
    uint32_t fifo = dynkomm_fifo_reserve(provider_pid);
    if (fifo == 0) {
        return 0;
    }
    uint8_t msg[COMINT_MSG_SIZE] = {};
    // The caller's reference goes as sender and the FIFO handle as peer. The provider swaps them
    // in its reply, so there the handle arrives as sender reference.
    comint_hdr_set(msg, CMD_CREATE2, static_cast<uint16_t>(12 + names_length), app_pid,
                   provider_pid, reference, fifo);
    uint8_t* p = msg + COMINT_HDR_SIZE;
    bus_put16(p, raster);
    bus_put16(p + 2, divisor);
    bus_put16(p + 4, names_length);
    bus_put16(p + 6, name_count);
    bus_put16(p + 8, slots);
    bus_put16(p + 10, flags);
    memcpy(p + 12, names, names_length);
    // A reply for a handle not in the table would be refused: without room, nothing is sent.
    if (!reservedAdd(fifo, provider_pid)) {
        dynkomm_free_magic_direct(fifo);
        return 0;
    }
    // The reservation is already in the table at this point, because the reply may be handled on
    // another task before this call returns.
    if (comint_put_cmd(msg, 1) != 1) {
        reservedTake(fifo);
        dynkomm_free_magic_direct(fifo);
        return 0;
    }
    return 1;
}

// Ends the request that meas_man_create2 began. Each path reports to the gateway, with a server
// handle of 0 for failure.
void meas_man_meas2_create_reply(uint8_t* msg) {
    request_t r = readRequest(msg);
    uint32_t fifo = r.hdr.sender_ref;
    uint32_t reference = r.hdr.peer_ref;
    uint32_t server = bus_get32(r.payload);
    if (fifo == 0) {
        syslogx(LOG_ERR_P,
                "meas_man_meas2_create_reply(): got magic 0 as target fifo, no chance to tidy up");
        gw_meascreate_reply_measByName(reference, 0, nullptr, nullptr);
        return;
    }
    // Taken before the reply is judged, so the reservation is used up whether the reply is good or
    // bad.
    bool ours = reservedTake(fifo);
    uint32_t n = r.hdr.length >= 16 ? bus_get32(r.payload + 12) : 0;
    // The limit on n is tested before the multiplication, so 16 + 20 * n cannot overflow. Two
    // records need 16 + 40 = 56 bytes.
    bool wellFormed = r.hdr.length >= 16 && n <= MEAS_MAX_NAME_ITEMS && 16 + 20 * n <= r.hdr.length;
    if (server == 0 || !ours || !wellFormed) {
        // A handle that was not in the table may have expired or been used already, so it is not
        // freed here.
        if (ours) {
            dynkomm_free_magic_direct(fifo);
        }
        // The provider did create a list, but its samples would have no reader. The break names
        // the list by its handle and asks for no answer.
        if (server != 0) {
            sendShort(CMD_BREAK2, r.hdr.src_pid, 0, server, false, 0);
        }
        gw_meascreate_reply_measByName(reference, 0, nullptr, nullptr);
        return;
    }
    uint16_t slots = bus_get16(r.payload + 4);
    uint16_t slot_size = bus_get16(r.payload + 6);
    uint16_t flags = bus_get16(r.payload + 8);
    uint16_t raster = bus_get16(r.payload + 10);
    dynkomm_fifo_t* f = nullptr;
    if (dynkomm_fifo_activate(fifo, r.hdr.src_pid, raster, slots, slot_size,
                              flags & MEAS_FLAG_QUEUE) == 0 ||
        dynkomm_get_fifo(fifo, &f) != 1) {
        // The provider's list is stopped as well, since it is already running when this reply
        // arrives.
        sendShort(CMD_BREAK2, r.hdr.src_pid, 0, server, false, 0);
        dynkomm_fifo_free(fifo);
        gw_meascreate_reply_measByName(reference, 0, nullptr, nullptr);
        return;
    }
    // The data passed on starts with the record count at byte 12, followed by the records from
    // byte 16. It points into msg and does not outlive it.
    gw_meascreate_reply_measByName(reference, server, f, r.payload + 12);
}

void meas_man_break2_reply(uint8_t* msg) {
    request_t r = readRequest(msg);
    uint32_t removed = 0;
    if (r.hdr.sender_ref != 0) {
        // Only the provider that fills the FIFO may have it removed, and the gateway lets go of
        // it first.
        dynkomm_fifo_t* f = nullptr;
        // Only a FIFO that is found and has another source pid is refused. If the look-up fails,
        // the detach and the free are still tried and the free decides the result.
        if (dynkomm_get_fifo(r.hdr.sender_ref, &f) == 1 && f->src_pid != r.hdr.src_pid) {
            syslogx(LOG_ERR_P, "meas_man_break2_reply(): fifo 0x%08X not from pid 0x%02X, ignored",
                    r.hdr.sender_ref, r.hdr.src_pid);
        } else {
            gw_fifo_detach(r.hdr.sender_ref);
            removed = dynkomm_fifo_free(r.hdr.sender_ref) ? 1 : 0;
        }
    }
    // The gateway is answered in each case, with 0 if there was no FIFO, it was refused or it
    // could not be freed.
    gw_service_reply_meas2(r.hdr.peer_ref, removed);
}

void meas_man_speed2_reply(uint8_t* msg) {
    request_t r = readRequest(msg);
    // The provider returns the reference of the original request; with 0 there is no gateway
    // service to answer.
    if (r.hdr.peer_ref != 0) {
        gw_service_reply_meas2(r.hdr.peer_ref, bus_get32(r.payload));
    }
}

void meas_man_get_measurement_state2_reply(uint8_t* msg) {
    request_t r = readRequest(msg);
    // Replies from pid 64 and above are dropped without a report to the gateway.
    if (r.hdr.src_pid < 64) {
        gw_meas_state_reply(r.hdr.src_pid, static_cast<uint16_t>(bus_get32(r.payload)));
    }
}
