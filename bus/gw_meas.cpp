/*
 * Keeps the measurement lists that clients order from other PIDs and hands the samples to the
 * clients' callbacks. A set-up call creates or shares a list, a start call only marks it, and
 * gw_start_list_internal later sends the create command. The reply finds its pending request by
 * handle, attaches the FIFO and puts the list into its raster chain, which gw_raster walks to
 * deliver samples. Killing the last consumer sends a break; gw_kill_list_internal frees the list
 * later. Lists and consumers are guarded by gw_mhandle_sem, pending requests by gw_request_sem,
 * and gw_meas_ini must run before either is used.
 */
#include "bus/gw_meas.h"
#include "bus/gw_meas_test_seams.h"

#include <cstring>
#include <new>

#include "bus/bus_wire.h"
#include "bus/comint.h"
#include "bus/gw_internal.h"
#include "bus/meas_man.h"
#include "bus/meas_man_req_internal.h"
#include "bus/routing.h"
#include "bus/sernet_man.h"
#include "bus/vqscom/basecom2.h"
#include "frame/appl_param.h"
#include "frame/syslogx.h"
#include "frame/time_base.h"

gw_pid_t gw_pids[GW_PIDS];
// A second chain over lists that gw_pids[pid].lists already holds. A list is in the PID chain from
// set-up until gw_kill_list_internal, but enters its raster chain only once a create reply has
// brought a FIFO.
gw_mlist_t* raster_measlists[GW_RASTERS];
gw_request_t* gw_requests = nullptr;
magicNumber_table_t* gw_magics = nullptr;
// Neither lock is ever deleted: a take fails only when gw_meas_ini could not make the lock (or
// has not run), and a holder that has no error path goes on unguarded then rather than refusing.
SEM_ID gw_mhandle_sem = nullptr;
// Where both locks are needed, gw_mhandle_sem is taken first and this one second, as in takeAnswer
// and gw_service_reply_meas2. Taking them the other way round could deadlock against those paths.
SEM_ID gw_request_sem = nullptr;
std::atomic<bool> gateway_stop{false};

namespace {

constexpr uint16_t CMD_CREATE = 0x500;
constexpr uint16_t CMD_BREAK = 0x502;
constexpr uint16_t CMD_SPEED = 0x503;
constexpr uint16_t CMD_KILL = 0x504;
// Lists set up by name use this command and CMD_SPEED2 in place of CMD_BREAK and CMD_SPEED.
constexpr uint16_t CMD_BREAK2 = 0x512;
constexpr uint16_t CMD_SPEED2 = 0x514;
constexpr uint16_t KILL_DELAY_MS = 100;
constexpr uint32_t SHARE_MAX_SAMPLE = 8;
constexpr uint32_t OFFLINE_AHEAD = 1000;  // 100 us units: 0.1 s

// OBJ_NONE is zero, so a slot of gw_objects that was never filled matches neither of the kinds
// that findTyped is asked for.
enum object_kind_e : uint8_t { OBJ_NONE = 0, OBJ_MHANDLE = 1, OBJ_REQUEST = 2 };
struct gw_object_t {
    void* ptr;
    uint8_t kind;
};
// Runs parallel to the slots of gw_magics: the index the magic table gives for a handle is also
// the index here, so both must have MAGIC_TABLE_SLOTS entries.
gw_object_t gw_objects[MAGIC_TABLE_SLOTS];

// Depth of consumer callbacks on this task: set-up and kill are refused from inside them.
thread_local int callback_depth = 0;

// callOne runs callbacks while the list chains are being walked, so a callback that set up or
// killed a list could change the chain under the walker. The depth is kept per thread, so calls
// from other tasks are not refused; they wait for the semaphore instead.
bool refusedInCallback(const char* function) {
    if (callback_depth == 0) {
        return false;
    }
    syslogx(LOG_ERR_P, "%s: called from a gateway callback, refused", function);
    return true;
}

// Indexed by the error number, so the order is fixed and a new name goes at the end. With the 13
// names here, error 12 gives MEASLIST and error 13 gives UNKNOWN in gw_error_name.
const char* const error_names[] = {"NO_ERROR",      "DENIED",   "ADDRESS",   "TIMEOUT", "STATE",
                                   "NO_CONNECTION", "NO_DATA",  "MEAS_FIFO", "OFFLINE", "SENDING",
                                   "PID",           "OFFLINE2", "MEASLIST"};

// The kind check keeps the two users of the table apart: a request handle passed to gw_start_list
// gives null here instead of a request read as a gw_mhandle_t. The result stays valid only while
// the lock that guards the object is held.
void* findTyped(uint32_t handle, uint8_t kind) {
    int32_t index = magicNumber_magic2index(gw_magics, handle);
    if (index < 0 || gw_objects[index].kind != kind) {
        return nullptr;
    }
    return gw_objects[index].ptr;
}

uint32_t newHandle(void* object, uint8_t kind) {
    uint32_t h = magicNumber_getNewMagic(gw_magics);
    if (h != 0) {
        // The low 16 bits of a new magic number are its table index; for example, handle
        // 0x00030007 fills slot 7. Zero means that no number was available, and then no slot is
        // touched.
        gw_objects[h & 0xFFFF] = gw_object_t{object, kind};
    }
    return h;
}

// A missing client, callback table or slot entry counts as a result of 0, which gw_raster reads as
// "sample not taken". The depth is raised only around the call itself, so that refusedInCallback
// sees exactly the time spent in client code.
uint16_t callOne(gw_mhandle_t* m, int slot, uint32_t error, void* data) {
    const gw_callback_list_t* cbs = m->client != nullptr ? m->client->callbacks : nullptr;
    gw_callback_fn fn = cbs != nullptr ? cbs->entry[slot].callback : nullptr;
    if (fn == nullptr) {
        return 0;
    }
    callback_depth++;
    uint16_t r = fn(error, data, m->context);
    callback_depth--;
    return r;
}

// Does nothing for a list that is not linked. The flag is needed because null links alone can't
// tell a list that is alone in its chain from one outside it.
void rasterUnlink(gw_mlist_t* l) {
    if (!l->in_raster_chain) {
        return;
    }
    if (l->raster_prev != nullptr) {
        l->raster_prev->raster_next = l->raster_next;
    } else {
        // Stored atomically: gw_rasterHasLists reads the heads without the handle semaphore.
        __atomic_store_n(&raster_measlists[l->raster], l->raster_next, __ATOMIC_RELEASE);
    }
    if (l->raster_next != nullptr) {
        l->raster_next->raster_prev = l->raster_prev;
    }
    l->raster_next = l->raster_prev = nullptr;
    l->in_raster_chain = 0;
}

// A list that is already linked keeps its place, so a repeated create reply cannot enter it twice
// and close the chain into a loop. The list's own links are set before the head is stored, so the
// head never points to a half-linked list.
void rasterLink(gw_mlist_t* l) {
    if (l->in_raster_chain || l->raster >= GW_RASTERS) {
        return;
    }
    l->raster_prev = nullptr;
    l->raster_next = raster_measlists[l->raster];
    if (l->raster_next != nullptr) {
        l->raster_next->raster_prev = l;
    }
    __atomic_store_n(&raster_measlists[l->raster], l, __ATOMIC_RELEASE);
    l->in_raster_chain = 1;
}

void freeList(gw_mlist_t* l) {
    delete[] l->addresses;
    delete l;
}

bool singleValue(const uint32_t* words, uint16_t length) {
    meas_adr_check_t c{};
    return meas_adr_list_check(reinterpret_cast<const int32_t*>(words), length / 4u, &c) ==
               MEAS_CHECK_OK &&
           c.items == 1;
}

// Finds a running or waiting list that a new consumer can join instead of causing a second one at
// the server. All parameters must match, because they are fixed for the list as a whole. Private,
// killed and consumerless lists are passed over: the first may change speed on their own and the
// others are on their way out.
gw_mlist_t* searchShared(uint16_t pid, const uint32_t* words, uint16_t length, uint16_t raster,
                         uint16_t flags, uint16_t divisor, uint16_t slots, uint16_t sample_size,
                         uint32_t nodata, bool byName) {
    for (gw_mlist_t* l = gw_pids[pid].lists; l != nullptr; l = l->pid_next) {
        if (l->length != length || l->raster != raster || l->flags != flags ||
            l->divisor_requested != divisor || l->slots != slots || l->sample_size != sample_size ||
            l->nodata_timeout != nodata || l->priv != 0 || l->killed != 0 ||
            l->consumer_count == 0 || l->by_name != (byName ? 1u : 0u)) {
            continue;
        }
        if (byName) {
            if (l->name_count == 1 && memcmp(l->addresses, words, length) == 0) {
                return l;
            }
        } else if (sample_size <= SHARE_MAX_SAMPLE && length >= 8 && l->addresses[0] == words[0] &&
                   l->addresses[1] == words[1] && singleValue(words, length)) {
            // Up to eight bytes can still hold several 1- or 2-byte values: only a list of one
            // value is shared, so that two lists that merely begin alike never meet.
            return l;
        }
    }
    return nullptr;
}

// Adds one consumer, on a shared list where possible, else on a new one, and returns its handle or
// 0. Everything that can fail comes before the new objects are linked into a chain, so each error
// path only has to free what it made. A list that was found shared is left untouched on failure.
uint32_t setupInternal(gw_client_t* client, const uint32_t* words, void* context, uint16_t length,
                       uint16_t raster, uint16_t pid, uint16_t priv, uint16_t flags,
                       uint16_t divisor, uint16_t slots, uint16_t sample_size, uint32_t nodata,
                       bool byName, uint16_t name_count) {
    if (semTake(gw_mhandle_sem, WAIT_FOREVER) != OK) {
        syslogx(LOG_ERR_P, "gw_setup_list(): Error acquiring semaphore %s",
                rtosErrText(errnoGet()));
        return 0;
    }
    auto* m = new (std::nothrow) gw_mhandle_t{};
    if (m == nullptr) {
        semGive(gw_mhandle_sem);
        syslogx(LOG_ERR_P, "gw_setup_list: alloc mhandle_p failed ");
        return 0;
    }
    m->context = context;
    m->client = client;
    gw_mlist_t* l = priv != 0 ? nullptr
                              : searchShared(pid, words, length, raster, flags, divisor, slots,
                                             sample_size, nodata, byName);
    bool shared = l != nullptr;
    if (!shared) {
        l = new (std::nothrow) gw_mlist_t{};
        uint32_t nwords = (length + 3u) / 4u;
        // One word more than the bytes need, all zero, so that names without a final NUL are still
        // terminated in the copy. With length 8, nwords is 2 and 12 bytes are allocated.
        uint32_t* copy = l != nullptr ? new (std::nothrow) uint32_t[nwords + 1]{} : nullptr;
        if (l == nullptr || copy == nullptr) {
            if (l == nullptr) {
                syslogx(LOG_ERR_P, "gw_setup_list: get mlist_p failed @ STOPPABLE ");
            }
            // One of the two allocations may have succeeded. If the list exists its addresses
            // pointer is still null, so deleting the list alone is enough.
            delete l;
            delete m;
            semGive(gw_mhandle_sem);
            return 0;
        }
        memcpy(copy, words, length);
        l->addresses = copy;
        l->raster = raster;
        l->pid = pid;
        l->length = length;
        l->divisor_requested = divisor;
        l->divisor_current = divisor;
        l->slots = slots;
        l->flags = flags;
        l->sample_size = sample_size;
        l->name_count = name_count;
        l->by_name = byName ? 1 : 0;
        l->nodata_timeout = nodata;
        l->nodata_countdown = nodata;
        l->kill_delay = KILL_DELAY_MS;
        l->kill_countdown = KILL_DELAY_MS;
        l->priv = priv;
        l->state = GW_ST_CFG;
    }
    m->list = l;
    m->handle = newHandle(m, OBJ_MHANDLE);
    if (m->handle == 0) {
        syslogx(LOG_ERR_P,
                shared ? "gw_setup_list: gw_get_magic failed @ NOT_STOPPABLE PID %X FIFO %u, "
                         "raster %u, type %u"
                       : "gw_setup_list: gw_get_magic failed @ STOPPABLE PID %X FIFO %u, raster "
                         "%u, type %u",
                pid, slots, raster, flags);
        if (!shared) {
            freeList(l);
        }
        delete m;
        semGive(gw_mhandle_sem);
        return 0;
    }
    m->list_next = l->consumers;
    l->consumers = m;
    l->consumer_count++;
    if (!shared) {
        l->pid_next = gw_pids[pid].lists;
        // The START callback of a running list came with its create reply, which a late consumer
        // missed, so it gets its own call here with the stored latency. This happens before the
        // handle is returned, so the callback can't rely on the client knowing the handle yet. A
        // list that is not running yet reports to this consumer with the others when the reply
        // arrives.
        gw_pids[pid].lists = l;
    } else if (l->state == GW_ST_MEAS || l->state == GW_ST_MEASPN) {
        callOne(m, GW_CB_START, GW_NO_ERROR, &l->first_latency);
    }
    m->client_next = client->first;
    client->first = m;
    semGive(gw_mhandle_sem);
    return m->handle;
}

// What a reply needs of the unanswered request it names, read while the request mutex is held:
// once it is marked answered, the request supervisor may free it at any moment.
struct gw_answer_t {
    gw_mlist_t* list;
    uint16_t kind;
};

// Marks the request a reply names answered; false (both mutexes given) when there is none.
bool takeAnswer(uint32_t reference, bool byName, gw_answer_t* answer) {
    // The caller holds gw_mhandle_sem on entry. On success it still holds it afterwards and must
    // give it, while the request lock ends with this function; on failure the caller just returns.
    SemLock requests(gw_request_sem);
    auto* r = static_cast<gw_request_t*>(findTyped(reference, OBJ_REQUEST));
    // Late, repeated and foreign replies end here: the handle is unknown, the request is already
    // answered, gw_kill_list_internal has cut its list off, or the reply form does not fit the way
    // the list was set up.
    if (r == nullptr || r->answered || r->list == nullptr || (r->list->by_name != 0) != byName) {
        requests.release();
        semGive(gw_mhandle_sem);
        return false;
    }
    answer->list = r->list;
    answer->kind = r->kind;
    r->answered = 1;
    return true;
}

}  // namespace

const char* gw_error_name(uint32_t error) {
    return error < sizeof error_names / sizeof error_names[0] ? error_names[error] : "UNKNOWN";
}

void* gw_find_pointer(uint32_t handle) {
    int32_t index = magicNumber_magic2index(gw_magics, handle);
    return index < 0 ? nullptr : gw_objects[index].ptr;
}

uint32_t gw_get_magic(void* object) {
    return newHandle(object, OBJ_MHANDLE);
}

void gw_free_magic(uint32_t handle) {
    int32_t index = magicNumber_magic2index(gw_magics, handle);
    if (index >= 0) {
        // The slot is emptied before the number goes back to the table. The other way round, a new
        // object could get the same slot in between and have its entry wiped.
        gw_objects[index] = gw_object_t{nullptr, OBJ_NONE};
        magicNumber_deleteMagic(gw_magics, handle);
    }
}

// Differs from gw_free_magic only in giving the number back without the release delay. It is used
// for requests that were not sent and for the test reset, while gw_kill_list uses the delayed form
// for the handles that clients hold.
void gw_free_magic_direct(uint32_t handle) {
    int32_t index = magicNumber_magic2index(gw_magics, handle);
    if (index >= 0) {
        gw_objects[index] = gw_object_t{nullptr, OBJ_NONE};
        magicNumber_deleteMagic_noTimeout(gw_magics, handle);
    }
}

// The slot counts by raster of the data FIFOs, except that the unused indices 14 to 18 get 2.
uint16_t gw_getslotnum(uint16_t raster) {
    return raster >= 14 && raster <= 18 ? 2 : dynkomm_offline_slots(raster);
}

// Puts a PID back to offline with its counters cleared. The list chain is only dropped, not freed,
// so it has to be emptied first if the lists are to be released, as gw_resetForTest does.
void gw_pid_reset(uint16_t pid) {
    gw_pid_t& p = gw_pids[pid];
    p.answer_period = 1500;
    p.answer_countdown = 0;
    p.query_period = 150;
    p.query_countdown = 0;
    p.last_answer = 2;
    p.state = GW_PID_OFFLINE;
    p.prev_state = GW_PID_OFFLINE;
    p.created = 0;
    p.requested = 0;
    p.lists = nullptr;
    p.query_ref = 0;
    p.stat_count = 0;
    memset(p.stat_state, 0, sizeof p.stat_state);
    p.samples_online = 0;
    p.samples_offline = 0;
    p.nodata_events = 0;
}

void gw_meas_ini() {
    for (uint16_t pid = 0; pid < GW_PIDS; pid++) {
        gw_pid_reset(pid);
    }
    for (auto& head : raster_measlists) {
        __atomic_store_n(&head, nullptr, __ATOMIC_RELEASE);
    }
    gw_requests = nullptr;
    gateway_stop = false;
    // Locks and magic table are made once and kept when this runs again; the chains and PID states
    // are reset each time.
    if (gw_request_sem == nullptr) {
        gw_request_sem = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
        if (gw_request_sem == nullptr) {
            syslogx(LOG_ERR_P, "gw_meas_ini() semMCreate request failed");
        }
    }
    if (gw_mhandle_sem == nullptr) {
        // The same task must be able to take this mutex repeatedly: gw_start_all holds it while
        // gw_start_list takes it again, and gw_raster holds it during client callbacks, which may
        // call back into the gateway.
        gw_mhandle_sem = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
        if (gw_mhandle_sem == nullptr) {
            syslogx(LOG_ERR_P, "gw_meas_ini() semMCreate mhandle failed");
        }
    }
    if (gw_magics == nullptr) {
        gw_magics = magicNumber_createMem(MAGIC_TABLE_SLOTS, MAGIC_RELEASE_DELAY);
        if (gw_magics == nullptr) {
            syslogx(LOG_ERR_P, "gw_meas_ini(): failed to initialize magic number table");
        }
    }
    ci_register_handler(0x501, gw_meascreate_reply);
    ci_register_handler(0x506, gw_meas_timestamp_err);
    ci_register_handler(0x518, gw_meas2_timestamp_err);
}

// Only the pointer to the callback table is kept and callOne reads through it at every call, so
// the table must live at least as long as the client. Returns null without a table or without
// memory.
gw_client_t* gw_connect(const gw_callback_list_t* callbacks) {
    if (callbacks == nullptr) {
        syslogx(LOG_ERR_P, "gw_connect() callback_list NULL");
        return nullptr;
    }
    return new (std::nothrow) gw_client_t{callbacks, nullptr};
}

// The length is in bytes and has to be a whole number of 32-bit words. Returns the consumer
// handle, or 0 when the request is refused. The list is not started by this call.
uint32_t gw_setup_list(gw_client_t* client, const uint32_t* addresses, void* context,
                       uint16_t length, uint16_t raster, uint16_t pid, uint16_t priv,
                       uint16_t flags, uint16_t divisor, uint16_t slots, uint16_t sample_size,
                       uint32_t nodata_timeout) {
    if (refusedInCallback("gw_setup_list") || client == nullptr || addresses == nullptr) {
        return 0;
    }
    if (pid >= GW_PIDS) {
        syslogx(LOG_ERR_P, "gw_setup_list(): PID 0x%X refused", pid);
        return 0;
    }
    // The default slot count serves only the check. The list keeps the 0 it was given, so
    // searchShared compares what clients asked for, and gw_start_list_internal resolves the
    // default again for the command.
    uint16_t effective = slots != 0 ? slots : gw_getslotnum(raster);
    int check = meas_list_request_check(reinterpret_cast<const int32_t*>(addresses), length / 4u,
                                        raster, effective, sample_size, nullptr);
    // The division in the check drops odd bytes: a length of 10 is checked as 2 words and may
    // pass, so the remainder of 2 has to be refused separately.
    if (length % 4 != 0 || check != MEAS_CHECK_OK) {
        syslogx(LOG_ERR_P, "gw_setup_list(): list refused (%d), PID 0x%X, raster %u", check, pid,
                raster);
        return 0;
    }
    return setupInternal(client, addresses, context, length, raster, pid, priv, flags, divisor,
                         slots, sample_size, nodata_timeout, false, 0);
}

// The counterpart of gw_setup_list for names: the PID comes from the device name and the sample
// size is passed as 0. There is no address check, so raster and slot count are tested here.
uint32_t gw_setup_list_measByName(gw_client_t* client, const char* device_name, const char* names,
                                  void* context, uint16_t names_length, uint16_t name_count,
                                  uint16_t raster, uint16_t priv, uint16_t flags, uint16_t divisor,
                                  uint16_t slots, uint32_t nodata_timeout) {
    if (refusedInCallback("gw_setup_list_measByName") || client == nullptr || names == nullptr ||
        names_length == 0) {
        return 0;
    }
    uint16_t pid = pidByDevicename(device_name);
    uint16_t effective = slots != 0 ? slots : gw_getslotnum(raster);
    if (pid >= GW_PIDS || raster >= GW_RASTERS || !dynkomm_slots_valid(effective)) {
        syslogx(LOG_ERR_P, "gw_setup_list_measByName(): list refused, PID 0x%X, raster %u", pid,
                raster);
        return 0;
    }
    // The names are kept as words; the copy is zero-padded.
    uint32_t nwords = (names_length + 3u) / 4u;
    auto* words = new (std::nothrow) uint32_t[nwords]{};
    if (words == nullptr) {
        return 0;
    }
    // setupInternal takes words but compares and copies exactly names_length bytes. For 5 bytes of
    // names, 2 words are allocated and the last 3 bytes stay zero. It makes its own copy, so this
    // buffer is freed whatever the outcome.
    memcpy(words, names, names_length);
    uint32_t h = setupInternal(client, words, context, names_length, raster, pid, priv, flags,
                               divisor, slots, 0, nodata_timeout, true, name_count);
    delete[] words;
    return h;
}

// Sends nothing itself: it moves the list to GW_ST_P_INI, from where gw_start_list_internal can
// send the create. The return value 1 says only that the handle was known, even if the state was
// left as it was.
int gw_start_list(uint32_t handle) {
    if (refusedInCallback("gw_start_list")) {
        return 0;
    }
    if (semTake(gw_mhandle_sem, WAIT_FOREVER) != OK) {
        return 0;
    }
    auto* m = static_cast<gw_mhandle_t*>(findTyped(handle, OBJ_MHANDLE));
    if (m == nullptr) {
        semGive(gw_mhandle_sem);
        return 0;
    }
    gw_mlist_t* l = m->list;
    switch (l->state) {
        // These lists are already being started or are running. Setting them back to GW_ST_P_INI
        // would ask the server for the same list once more, which matters for shared lists, where
        // each consumer calls start.
        case GW_ST_P_INI:
        case GW_ST_P_ETRY:
        case GW_ST_P_ERR:
        case GW_ST_STP:
        case GW_ST_MEAS:
        case GW_ST_MEASPN:
            break;
        case GW_ST_DEST:
        case GW_ST_INS_DEST:
        case GW_ST_STERR:
            syslogx(LOG_ERR_P, "gw_start_list: try to use deleted measlist.");
            break;
        default:
            // An unconnected PID is reported to the consumers at once, but the list is still
            // marked for starting.
            if (!BC2_connected(l->pid)) {
                gw_call_consumers(l, GW_CB_START, GW_OFFLINE, nullptr);
            }
            l->state = GW_ST_P_INI;
            l->ts_fault = 0;
            break;
    }
    semGive(gw_mhandle_sem);
    return 1;
}

int gw_start_all(gw_client_t* client) {
    if (client == nullptr) {
        return 0;
    }
    // Held over the whole walk so that another task can't unlink an entry between two starts.
    // gw_start_list takes the same mutex again inside.
    SemLock lists(gw_mhandle_sem);
    for (gw_mhandle_t* m = client->first; m != nullptr; m = m->client_next) {
        gw_start_list(m->handle);
    }
    return 0;
}

// The results are ORed, so a sample counts as taken as soon as one consumer took it. The next link
// is read after the callback returns, which works because refusedInCallback keeps a callback from
// killing its own entry.
uint16_t gw_call_consumers(gw_mlist_t* list, int slot, uint32_t error, void* data) {
    uint16_t taken = 0;
    for (gw_mhandle_t* m = list->consumers; m != nullptr; m = m->list_next) {
        taken |= callOne(m, slot, error, data);
    }
    return taken;
}

// A by-name break is a tracked request, answered through gw_service_reply_meas2; the other form is
// sent without a pending request. server_ref is the server's own handle from the create reply and
// is 0 for a list that was never created there.
bool gw_send_break(gw_mlist_t* l) {
    uint8_t msg[COMINT_HDR_SIZE];
    if (l->by_name) {
        comint_hdr_set(msg, CMD_BREAK2, 0, app_pid, l->pid, 0, l->server_ref);
        return gw_ci_put_cmd(msg, 1, GW_REQ_STOP, l) == 1;
    }
    comint_hdr_set(msg, CMD_BREAK, 0, app_pid, l->pid, 0, l->server_ref);
    return comint_put_cmd(msg, 1) == 1;
}

void gw_kill_list(uint32_t handle) {
    if (refusedInCallback("gw_kill_list")) {
        return;
    }
    if (semTake(gw_mhandle_sem, WAIT_FOREVER) != OK) {
        syslogx(LOG_ERR_P, "gw_kill_list(): Error acquiring semaphore %s", rtosErrText(errnoGet()));
        return;
    }
    auto* m = static_cast<gw_mhandle_t*>(findTyped(handle, OBJ_MHANDLE));
    if (m == nullptr) {
        semGive(gw_mhandle_sem);
        return;
    }
    // Given up first, so that a second kill with the same handle finds nothing and the entry is
    // not freed twice.
    gw_free_magic(handle);
    gw_mlist_t* l = m->list;
    if (l->killed) {
        semGive(gw_mhandle_sem);
        return;
    }
    if (l->consumer_count > 0) {
        l->consumer_count--;
    }
    // Walking the address of each link rather than the entries lets the first entry be removed
    // like any other. The entry hangs in two chains, the list's and the client's, and must leave
    // both before it is deleted.
    for (gw_mhandle_t** link = &l->consumers; *link != nullptr; link = &(*link)->list_next) {
        if (*link == m) {
            *link = m->list_next;
            break;
        }
    }
    for (gw_mhandle_t** link = &m->client->first; *link != nullptr; link = &(*link)->client_next) {
        if (*link == m) {
            *link = m->client_next;
            break;
        }
    }
    callOne(m, GW_CB_STOP, GW_NO_ERROR, nullptr);
    delete m;
    // Only the last consumer ends the list; with others left it goes on unchanged. A sent break
    // leads from GW_ST_CFG or GW_ST_P_INI to GW_ST_INS_DEST, as nothing was created yet, and from
    // a state such as GW_ST_MEAS to GW_ST_DEST. The list stays in its chains, but killed keeps
    // searchShared from handing it out and gw_raster from delivering.
    if (l->consumer_count == 0) {
        if (gw_send_break(l)) {
            l->state =
                l->state == GW_ST_CFG || l->state == GW_ST_P_INI ? GW_ST_INS_DEST : GW_ST_DEST;
            l->kill_countdown = l->kill_delay;
        }
        l->killed = 1;
    }
    semGive(gw_mhandle_sem);
}

void gw_kill_all_lists(gw_client_t* client) {
    if (client == nullptr || refusedInCallback("gw_kill_all_lists")) {
        return;
    }
    // Starts from the head each time, since gw_kill_list deletes the entry and its client_next
    // with it.
    while (client->first != nullptr) {
        gw_mhandle_t* m = client->first;
        gw_kill_list(m->handle);
        if (client->first == m) {
            // Its handle no longer names it: take the entry out so that the walk ends.
            {
                SemLock lists(gw_mhandle_sem);
                client->first = m->client_next;
            }
            syslogx(LOG_ERR_P, "gw_kill_all_lists(): entry 0x%08X not removable", m->handle);
        }
    }
}

// The consumers must go before the client because each points back to it, and callOne reads the
// callbacks through that pointer. The client pointer is invalid afterwards.
int gw_disconnect(gw_client_t* client) {
    if (client == nullptr || refusedInCallback("gw_disconnect")) {
        return 0;
    }
    gw_kill_all_lists(client);
    delete client;
    return 0;
}

// Takes a list out of all places that can reach it and frees it. The caller holds gw_mhandle_sem
// and has removed the consumers already, since their list pointers are not cleared here.
void gw_kill_list_internal(gw_mlist_t* l) {
    if (semTake(gw_request_sem, WAIT_FOREVER) != OK) {
        syslogx(LOG_ERR_P, "gw_kill_list_internal(): Error acquiring semaphore %s",
                rtosErrText(errnoGet()));
    } else {
        // Requests still pending for the list are cut off rather than freed: they stay in
        // gw_requests, and a reply that arrives later is dropped because the list pointer is null.
        for (gw_request_t* r = gw_requests; r != nullptr; r = r->next) {
            if (r->list == l) {
                r->answered = 1;
                r->list = nullptr;
            }
        }
        semGive(gw_request_sem);
    }
    for (gw_mlist_t** link = &gw_pids[l->pid].lists; *link != nullptr; link = &(*link)->pid_next) {
        if (*link == l) {
            *link = l->pid_next;
            break;
        }
    }
    if (l->in_raster_chain) {
        rasterUnlink(l);
    } else if (l->state != GW_ST_INS_DEST) {
        syslogx(LOG_DEBUG_P,
                "gw_kill_list_internal: skipped removing mlist 0x%X raster %d from "
                "raster_measlists ",
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(l)), l->raster);
    }
    freeList(l);
}

int gw_list_speed(gw_client_t* client, uint32_t handle, uint16_t divisor) {
    if (client == nullptr || refusedInCallback("gw_list_speed")) {
        return 0;
    }
    SemLock lists(gw_mhandle_sem);
    auto* m = static_cast<gw_mhandle_t*>(findTyped(handle, OBJ_MHANDLE));
    // A client can change only the speed of its own entries, even if it knows another client's
    // valid handle.
    return m != nullptr && m->client == client ? gw_list_speed_internal(m->list, divisor) : 0;
}

int gw_list_speed_internal(gw_mlist_t* l, uint16_t divisor) {
    // A list that may be shared keeps its divisor, because a change would alter the sample rate
    // for every other consumer. Private lists have just one.
    if (l->priv == 0) {
        return 0;
    }
    // Stored even if the command can't go out now. While the list runs, gw_raster sees that
    // requested and current divisor differ and tries again; a list not yet created sends this
    // value in its create command. The no-data time restarts because samples will come at another
    // pace.
    l->divisor_requested = divisor;
    l->nodata_countdown = l->nodata_timeout;
    if (l->state != GW_ST_MEAS && l->state != GW_ST_MEASPN) {
        syslogx(LOG_DEBUG_152_P,
                "gw_list_speed_internal: not sending speed cmd state %X, PID %X, FIFO %u, raster "
                "%u, type %u",
                l->state, l->pid, l->slots, l->raster, l->flags);
        return 0;
    }
    uint8_t msg[COMINT_HDR_SIZE + 2];
    comint_hdr_set(msg, l->by_name ? CMD_SPEED2 : CMD_SPEED, 2, app_pid, l->pid, 0, l->server_ref);
    bus_put16(msg + COMINT_HDR_SIZE, divisor);
    if (gw_ci_put_cmd(msg, 1, GW_REQ_SPEED, l) != 1) {
        return 0;
    }
    // For a by-name list the new divisor counts as current only after a positive reply. Going from
    // 1 to 5, current stays 1 and speed_pending stops gw_raster from repeating the command; a
    // refusal clears the flag, so the next pass tries again. Other lists take the value as current
    // as soon as it is sent.
    if (l->by_name) {
        l->speed_pending = 1;
    } else {
        l->divisor_current = divisor;
    }
    return 1;
}

// Addresses the PID as a whole: both references are 0 and no list is named. No request is kept, so
// no reply is awaited.
void gw_kill_pid(uint16_t pid) {
    uint8_t msg[COMINT_HDR_SIZE];
    comint_hdr_set(msg, CMD_KILL, 0, app_pid, pid, 0, 0);
    comint_put_cmd(msg, 1);
}

namespace {

// A request of the kind for the list with its own handle, not yet pending; null when there is no
// memory or no handle for it.
gw_request_t* newRequest(gw_mlist_t* list, uint16_t kind) {
    auto* r = new (std::nothrow) gw_request_t{};
    if (r == nullptr) {
        return nullptr;
    }
    r->list = list;
    r->kind = kind;
    r->time_left = GW_REQUEST_MS;
    r->handle = newHandle(r, OBJ_REQUEST);
    if (r->handle == 0) {
        delete r;
        return nullptr;
    }
    return r;
}

// Makes the request pending (first in the list); the request lock is held.
void linkRequest(gw_request_t* r) {
    r->next = gw_requests;
    if (gw_requests != nullptr) {
        gw_requests->prev = r;
    }
    gw_requests = r;
}

}  // namespace

// Sends a command that expects a reply and remembers it as a pending request. Its handle travels
// in the sender reference field, and the reply brings it back to be looked up. Returns 1 only if
// the message was sent; otherwise no request remains.
int gw_ci_put_cmd(uint8_t* msg, int mode, uint16_t kind, gw_mlist_t* list) {
    uint16_t dst = bus_get16(msg + COMINT_OFS_DST);
    if (gw_pid_offline(dst)) {
        bus_put32(msg + COMINT_OFS_SREF, 0);
        return 0;
    }
    gw_request_t* r = newRequest(list, kind);
    if (r == nullptr) {
        return 0;
    }
    bus_put32(msg + COMINT_OFS_SREF, r->handle);
    // Held across both the send and the linking, so that a reply arriving at once waits until the
    // request is in the list, and nobody else can hold the request when a failed send deletes it.
    if (semTake(gw_request_sem, WAIT_FOREVER) != OK) {
        syslogx(LOG_ERR_P, "gw_ci_put_cmd(): Error acquiring semaphore %s",
                rtosErrText(errnoGet()));
        gw_free_magic_direct(r->handle);
        delete r;
        return 0;
    }
    int sent = comint_put_cmd(msg, mode);
    if (sent == 1) {
        linkRequest(r);
    } else {
        gw_free_magic_direct(r->handle);
        delete r;
    }
    semGive(gw_request_sem);
    return sent == 1 ? 1 : 0;
}

int gw_start_list_internal(gw_mlist_t* l) {
    // A range test on the state, so it depends on the order of the state values: inserting one
    // between GW_ST_STP and GW_ST_INS_DEST changes which lists may be started.
    if (l->state >= GW_ST_STP && l->state <= GW_ST_INS_DEST) {
        return 0;
    }
    if (l->length > MEAS_MAX_CMD_LIST) {
        syslogx(LOG_ERR_152_P,
                "gw_start_list_internal: Measlist exceeds length %d > %d: PID 0x%X, Raster %d, "
                "Fifoslots %d, Blocksize %d",
                l->length, static_cast<int>(MEAS_MAX_CMD_LIST), l->pid, l->raster, l->slots,
                l->sample_size);
        gw_call_consumers(l, GW_CB_START, GW_MEASLIST, nullptr);
        // The length won't change, so asking again is pointless. The list ends in the same state
        // and with the same count as a by-name list that was refused three times.
        l->state = GW_ST_STERR;
        l->negative_answers = 3;
        return 0;
    }
    // A receiving FIFO of an earlier request is released before the list asks again; a local
    // provider's FIFO belongs to the provider's list and goes with it.
    if (l->fifo_ref != 0 && l->pid != app_pid) {
        dynkomm_fifo_free(l->fifo_ref);
    }
    l->fifo = nullptr;
    l->fifo_ref = 0;
    uint16_t slots = l->slots != 0 ? l->slots : gw_getslotnum(l->raster);
    if (!l->by_name) {
        uint8_t msg[COMINT_MSG_SIZE] = {};
        // Twelve bytes of parameters come before the address words. A list of two words has length
        // 8, so the payload is 20 bytes with the words at offsets 12 and 16.
        comint_hdr_set(msg, CMD_CREATE, static_cast<uint16_t>(12 + l->length), app_pid, l->pid, 0,
                       0);
        uint8_t* p = msg + COMINT_HDR_SIZE;
        bus_put16(p, l->raster);
        bus_put16(p + 2, l->divisor_requested);
        bus_put16(p + 4, l->sample_size);
        bus_put16(p + 6, l->length);
        bus_put16(p + 8, slots);
        bus_put16(p + 10, l->flags);
        for (uint32_t i = 0; i < l->length / 4u; i++) {
            bus_put32(p + 12 + 4 * i, l->addresses[i]);
        }
        // Set before the send, because the reply moves the list on to GW_ST_MEAS; set afterwards,
        // it could overwrite that. A failed send replaces it with GW_ST_P_ETRY.
        l->state = GW_ST_STP;
        if (gw_ci_put_cmd(msg, 1, GW_REQ_CREATE, l) != 1) {
            l->state = GW_ST_P_ETRY;
            return 0;
        }
        gw_pids[l->pid].requested++;
        return 1;
    }
    gw_request_t* r = newRequest(l, GW_REQ_CREATE);
    if (r == nullptr) {
        return 0;
    }
    uint16_t count = l->name_count;
    uint16_t length = l->length;
    if (BC2_getRemoteCapabilty(l->pid, 1) == 0) {
        if (BC2_getRemoteCapabilty(l->pid, 2) == 1 && count > 1) {
            syslogx(LOG_ERR_P,
                    "gw_start_list_internal: measByName with more than one channel not "
                    "supported, ignoring %d channels",
                    count - 1);
            count = 1;
            // Cuts the command down to the first name with its NUL: for "abc" and "de", 7 bytes in
            // all, strnlen gives 3 and the length becomes 4. Without a NUL the result is one more
            // than the list length, which the spare zero word of the copy covers. The list itself
            // keeps all names, so sharing still compares the full request.
            length = static_cast<uint16_t>(
                strnlen(reinterpret_cast<const char*>(l->addresses), l->length) + 1);
        }
        if (!gw_pid_offline(l->pid) &&
            meas_man_create2(r->handle, reinterpret_cast<const char*>(l->addresses), l->pid,
                             l->raster, l->divisor_requested, length, count, slots,
                             l->flags) != 1) {
            l->state = GW_ST_P_ETRY;
            gw_free_magic_direct(r->handle);
            delete r;
            return 0;
        }
    }
    l->state = GW_ST_STP;
    gw_pids[l->pid].requested++;
    SemLock requests(gw_request_sem);
    linkRequest(r);
    return 1;
}

// Looks only at whether the head is null and follows no pointer, which is why the handle semaphore
// isn't needed. The answer may be out of date by the time it is used.
uint8_t gw_rasterHasLists(uint32_t raster) {
    return raster < GW_RASTERS &&
           __atomic_load_n(&raster_measlists[raster], __ATOMIC_ACQUIRE) != nullptr;
}

// Delivers what has arrived for all lists of one raster. The handle semaphore is held for the
// whole pass, callbacks included, so a slow consumer delays every set-up, kill and reply. One
// timestamp serves the pass, so all lists are judged by the same time.
void gw_raster(uint32_t raster) {
    if (raster >= GW_RASTERS || gateway_stop.load(std::memory_order_relaxed) ||
        gw_mhandle_sem == nullptr) {
        return;
    }
    if (semTake(gw_mhandle_sem, WAIT_FOREVER) != OK) {
        syslogx(LOG_ERR_P, "gw_raster(): Error acquiring semaphore %s", rtosErrText(errnoGet()));
        return;
    }
    const uint32_t now = time_getTimestamp();
    for (gw_mlist_t* l = raster_measlists[raster]; l != nullptr; l = l->raster_next) {
        if ((l->state == GW_ST_MEAS || l->state == GW_ST_MEASPN) && !l->ts_fault &&
            l->fifo != nullptr) {
            const uint8_t* s = dynkomm_read(l->fifo);
            // Tested again for each list, so that a stop takes effect during a long pass. The
            // break still leads to the semGive at the end.
            if (gateway_stop.load(std::memory_order_relaxed)) {
                break;
            }
            // Repeats a speed change that could not be sent earlier or was refused, unless one is
            // still awaiting its reply.
            if (l->priv != 0 && l->divisor_requested != l->divisor_current &&
                l->speed_pending == 0 && !gw_pid_offline(l->pid)) {
                syslogx(LOG_INFO_152_P, "gw_raster: PID 0x%X correcting divisor to %d, 0x%08x",
                        l->pid, l->divisor_requested, l->server_ref);
                gw_list_speed_internal(l, l->divisor_requested);
            }
            gw_pid_t& pid = gw_pids[l->pid];
            if (s == nullptr) {
                // Counts calls without data, not milliseconds. With a timeout of 3, the first two
                // empty calls take the countdown to 2 and 1, and the third reports and reloads 3.
                // A timeout of 0 never reports. A requested divisor of 0 holds the countdown, as
                // no samples are expected then.
                if (l->nodata_countdown == 1) {
                    // The no-data slot is called once per outage and only for the first consumer
                    // in the list, whereas the data slot tells all consumers again each time the
                    // countdown runs out.
                    if (l->consumers != nullptr && !l->nodata_reported) {
                        callOne(l->consumers, GW_CB_NODATA, GW_NO_DATA, &l->pid);
                        l->nodata_reported = 1;
                    }
                    gw_call_consumers(l, GW_CB_DATA, GW_NO_DATA, nullptr);
                    pid.nodata_events++;
                    l->nodata_countdown = l->nodata_timeout;
                } else if (l->nodata_countdown > 1 && l->divisor_requested != 0) {
                    l->nodata_countdown--;
                }
                continue;
            }
            bool fault = false;
            while (s != nullptr) {
                // The signed difference keeps this right across the wrap of the timestamp: now
                // 0xFFFFFFF0 and sample 0x10 give 32, which passes, while a sample 1500 units
                // ahead exceeds 1000 and is dropped.
                if ((l->flags & MEAS_FLAG_OFFLINE) != 0 &&
                    static_cast<int32_t>(bus_get32(s) - now) >
                        static_cast<int32_t>(OFFLINE_AHEAD)) {
                    dynkomm_readdone(l->fifo);
                    fault = true;
                    s = dynkomm_read(l->fifo);
                    continue;
                }
                // The first sample after an outage tells the first consumer that data is back,
                // before the sample itself is delivered.
                if (l->nodata_reported) {
                    if (l->consumers != nullptr) {
                        callOne(l->consumers, GW_CB_NODATA, GW_NO_ERROR, &l->pid);
                    }
                    l->nodata_reported = 0;
                }
                l->nodata_countdown = l->nodata_timeout;
                // Data that still arrives restarts the kill time as well, so for a killed list it
                // runs only while the FIFO is quiet.
                l->kill_countdown = l->kill_delay;
                uint16_t taken = l->killed ? 0
                                           : gw_call_consumers(l, GW_CB_DATA, GW_NO_ERROR,
                                                               const_cast<uint8_t*>(s));
                // A sample nobody took stays in the FIFO and is offered again on the next call.
                // For a killed list this is so from the first sample.
                if (taken == 0) {
                    break;
                }
                if ((l->flags & MEAS_FLAG_QUEUE) != 0) {
                    pid.samples_offline++;
                } else {
                    pid.samples_online++;
                }
                // The slot goes back only after the consumers have returned, because they were
                // given a pointer to the sample rather than a copy.
                dynkomm_readdone(l->fifo);
                s = dynkomm_read(l->fifo);
            }
            // Set only after the loop, so that valid samples behind a dropped one are still
            // delivered in this pass. From the next pass on the list is skipped while ts_fault is
            // set.
            if (fault) {
                l->ts_fault = 1;
            }
        } else if (l->state == GW_ST_OFF_ETRY) {
            if (gateway_stop.load(std::memory_order_relaxed)) {
                break;
            }
            // Consumers hear of the lost PID once: the state change keeps the next pass from
            // repeating it.
            gw_call_consumers(l, GW_CB_DATA, GW_OFFLINE, nullptr);
            l->state = GW_ST_OFF_ERR;
        }
    }
    if (semGive(gw_mhandle_sem) != OK) {
        syslogx(LOG_ERR_P, "gw_raster: failed to give semaphore.");
    }
}

// Handles the reply to a create command for address lists. The payload is the FIFO handle in 4
// bytes followed by 16-bit latencies; the header carries back our request handle and the server's
// own handle for the list.
void gw_meascreate_reply(uint8_t* msg) {
    comint_hdr_t h{};
    comint_hdr_read(msg, &h);
    const uint8_t* p = msg + COMINT_HDR_SIZE;
    if (semTake(gw_mhandle_sem, WAIT_FOREVER) != OK) {
        syslogx(LOG_ERR_P, "gw_meascreate_reply(): Error acquiring semaphore %s",
                rtosErrText(errnoGet()));
        return;
    }
    gw_answer_t answer{};
    if (!takeAnswer(h.peer_ref, false, &answer)) {
        return;
    }
    // The request kind is used directly as the callback slot, so the GW_REQ_ values and the slot
    // numbers have to agree.
    int slot = answer.kind;
    gw_mlist_t* l = answer.list;
    uint32_t fifo_ref = bus_get32(p);
    dynkomm_fifo_t* f = nullptr;
    // The FIFO must be one that the answering PID fills: never another path's FIFO.
    if (fifo_ref == 0 || dynkomm_get_fifo(fifo_ref, &f) != 1 || h.src_pid != l->pid ||
        f->src_pid != l->pid) {
        l->state = GW_ST_P_ETRY;
        gw_call_consumers(l, slot, GW_MEAS_FIFO, nullptr);
    } else {
        l->fifo = f;
        l->fifo_ref = fifo_ref;
        // Needed for everything sent about this list later: gw_send_break and
        // gw_list_speed_internal name the list by it, and timestampError compares it.
        l->server_ref = h.sender_ref;
        SerNet_man_path_activated(fifo_ref);
        rasterLink(l);
        l->state = GW_ST_MEAS;
        l->nodata_countdown = l->nodata_timeout;
        l->nodata_reported = 0;
        gw_pids[l->pid].created++;
        // Consumers read the latencies as host-order u16, the same form a consumer that joins
        // the running list later gets from first_latency.
        uint16_t latencies[COMINT_MAX_RECEIVED_PAYLOAD / 2];
        // A length of 8 gives (8 - 4) / 2 = 2 latencies. A shorter payload than the handle gives 0
        // instead of wrapping round, and a longer one than the array is cut to its size.
        uint32_t n = h.length >= 4 ? (h.length - 4u) / 2u : 0;
        n = n < sizeof latencies / sizeof latencies[0] ? n : sizeof latencies / sizeof latencies[0];
        for (uint32_t i = 0; i < n; i++) {
            latencies[i] = bus_get16(p + 4 + 2 * i);
        }
        l->first_latency = n > 0 ? latencies[0] : 0;
        gw_call_consumers(l, slot, GW_NO_ERROR, n > 0 ? latencies : nullptr);
    }
    if (semGive(gw_mhandle_sem) != OK) {
        syslogx(LOG_ERR_P, "gw_meascreate_reply: failed to give semaphore %s",
                rtosErrText(errnoGet()));
    }
}

void gw_meascreate_reply_measByName(uint32_t reference, uint32_t server_handle,
                                    dynkomm_fifo_t* fifo, const uint8_t* records) {
    if (semTake(gw_mhandle_sem, WAIT_FOREVER) != OK) {
        syslogx(LOG_ERR_P, "gw_meascreate_reply_measByName(): Error acquiring semaphore %s",
                rtosErrText(errnoGet()));
        return;
    }
    gw_answer_t answer{};
    if (!takeAnswer(reference, true, &answer)) {
        return;
    }
    int slot = answer.kind;
    gw_mlist_t* l = answer.list;
    if (fifo == nullptr || server_handle == 0) {
        l->state = GW_ST_P_ETRY;
        // The first and second refusal leave the list in GW_ST_P_ETRY, from which
        // gw_start_list_internal may ask again; the third puts it into GW_ST_STERR. A positive
        // reply sets the count back to 0, so only refusals in a row add up.
        l->negative_answers++;
        if (l->negative_answers >= 3) {
            char head[20] = {};
            // At most 19 of the 20 zeroed bytes are filled, so the text is always terminated, and
            // a shorter list is not read past its length.
            memcpy(head, l->addresses, l->length < 19 ? l->length : 19);
            syslogx(LOG_ERR_P,
                    "gw_meascreate_reply_measByName(): got 3 negative answers for measlist, "
                    "giving up (pid 0x%02X, req 0x%08X, List %s...)",
                    l->pid, reference, head);
            l->state = GW_ST_STERR;
        }
        gw_call_consumers(l, slot, GW_MEAS_FIFO, nullptr);
    } else {
        l->negative_answers = 0;
        l->fifo = fifo;
        // Taken from the FIFO itself, so that gw_fifo_detach can find this list by the same
        // handle.
        l->fifo_ref = fifo->own_handle;
        l->server_ref = server_handle;
        rasterLink(l);
        l->state = GW_ST_MEAS;
        l->nodata_countdown = l->nodata_timeout;
        gw_pids[l->pid].created++;
        gw_call_consumers(l, slot, GW_NO_ERROR, const_cast<uint8_t*>(records));
    }
    if (semGive(gw_mhandle_sem) != OK) {
        syslogx(LOG_ERR_P, "gw_meascreate_reply_measByName: failed to give semaphore %s",
                rtosErrText(errnoGet()));
    }
}

// Takes the replies to by-name speed and stop requests. Both locks are held to the end, since list
// and request are changed together. A refused stop is only logged and still counts as answered.
void gw_service_reply_meas2(uint32_t reference, uint32_t result) {
    SemLock lists(gw_mhandle_sem);
    SemLock requests(gw_request_sem);
    auto* r = static_cast<gw_request_t*>(findTyped(reference, OBJ_REQUEST));
    if (r != nullptr && !r->answered && r->list != nullptr) {
        gw_mlist_t* l = r->list;
        if (r->kind == GW_REQ_STOP && result != 1) {
            syslogx(LOG_ERR_P,
                    "gw_service_reply_meas2(): stopping measlist return FALSE, PID: 0x%02X",
                    l->pid);
        } else if (r->kind == GW_REQ_SPEED) {
            if (result == 1) {
                l->divisor_current = l->divisor_requested;
            } else {
                syslogx(LOG_ERR_P,
                        "gw_service_reply_meas2(): setting meas speed return FALSE, PID: 0x%02X, "
                        "divisor %d",
                        l->pid, l->divisor_requested);
            }
            l->speed_pending = 0;
        }
        r->answered = 1;
    }
}

// The store is atomic and touches no list, so neither lock is taken. A PID outside the table is
// ignored.
void gw_meas_state_reply(uint16_t pid, uint16_t result) {
    if (pid < GW_PIDS) {
        gw_pids[pid].last_answer = result;
    }
}

namespace {

void timestampError(uint8_t* msg, const char* function) {
    comint_hdr_t h{};
    comint_hdr_read(msg, &h);
    // In this message the sender reference carries the raster number, which is used as an index
    // below, so it is checked before the chain is read. The list at the server is named by the
    // peer reference.
    if (h.sender_ref >= GW_RASTERS || h.src_pid >= GW_PIDS) {
        syslogx(LOG_ERR_P, "%s: raster %u or PID 0x%X out of range, ignored", function,
                h.sender_ref, h.src_pid);
        return;
    }
    if (semTake(gw_mhandle_sem, WAIT_FOREVER) != OK) {
        syslogx(LOG_ERR_P, "gw_meas_timestamp_err(): Error acquiring semaphore %s",
                rtosErrText(errnoGet()));
        return;
    }
    for (gw_mlist_t* l = raster_measlists[h.sender_ref]; l != nullptr; l = l->raster_next) {
        if (l->pid != h.src_pid || l->server_ref != h.peer_ref) {
            continue;
        }
        if (l->state == GW_ST_MEAS || l->state == GW_ST_MEASPN) {
            // Stops the delivery in gw_raster without changing the state, so the list still counts
            // as running.
            l->ts_fault = 1;
        } else {
            syslogx(LOG_ERR_P, "%s: got timestamp error while in state %d, ignored", function,
                    static_cast<int>(l->state));
        }
    }
    semGive(gw_mhandle_sem);
}

}  // namespace

void gw_meas_timestamp_err(uint8_t* msg) {
    timestampError(msg, "gw_meas_timestamp_err()");
}

void gw_meas2_timestamp_err(uint8_t* msg) {
    timestampError(msg, "gw_meas2_timestamp_err()");
}

void gw_fifo_detach(uint32_t fifo_handle) {
    // Handle 0 has to be refused because every list without a FIFO has a fifo_ref of 0 and would
    // match.
    if (gw_mhandle_sem == nullptr || fifo_handle == 0) {
        return;
    }
    SemLock lists(gw_mhandle_sem);
    // Goes through the PID chains rather than the raster chains, which also reaches lists not
    // linked to a raster. With a null fifo, gw_raster passes the list over instead of reading
    // released memory.
    for (auto& p : gw_pids) {
        for (gw_mlist_t* l = p.lists; l != nullptr; l = l->pid_next) {
            if (l->fifo_ref == fifo_handle) {
                l->fifo = nullptr;
                l->fifo_ref = 0;
            }
        }
    }
}

int gw_list_state(uint32_t handle) {
    SemLock lists(gw_mhandle_sem);
    auto* m = static_cast<gw_mhandle_t*>(findTyped(handle, OBJ_MHANDLE));
    return m != nullptr ? static_cast<int>(m->list->state) : -1;
}

const gw_mlist_t* gw_list_of(uint32_t handle) {
    SemLock lists(gw_mhandle_sem);
    auto* m = static_cast<gw_mhandle_t*>(findTyped(handle, OBJ_MHANDLE));
    // The lock is given on return, so the caller may use the pointer only as long as nothing can
    // free the list.
    return m != nullptr ? m->list : nullptr;
}

// Killed lists are counted until gw_kill_list_internal has removed them, so the number does not
// fall at once after gw_kill_list.
uint32_t gw_list_count() {
    uint32_t n = 0;
    SemLock lists(gw_mhandle_sem);
    for (auto& p : gw_pids) {
        for (gw_mlist_t* l = p.lists; l != nullptr; l = l->pid_next) {
            n++;
        }
    }
    return n;
}

// Answered requests count too for as long as they remain in the chain.
uint32_t gw_request_count() {
    uint32_t n = 0;
    SemLock requests(gw_request_sem);
    for (gw_request_t* r = gw_requests; r != nullptr; r = r->next) {
        n++;
    }
    return n;
}

uint16_t gw_pid_state(uint16_t pid) {
    return pid < GW_PIDS ? gw_pids[pid].state.load() : GW_PID_OFFLINE;
}

// Empties everything without sending breaks or calling STOP callbacks. Clients survive with an
// empty chain and can be used again or disconnected.
void gw_resetForTest() {
    SemLock lists(gw_mhandle_sem);
    for (auto& p : gw_pids) {
        while (p.lists != nullptr) {
            gw_mlist_t* l = p.lists;
            while (l->consumers != nullptr) {
                gw_mhandle_t* m = l->consumers;
                l->consumers = m->list_next;
                // The client's chain must lose the entry as well, or a later gw_disconnect would
                // walk freed memory.
                for (gw_mhandle_t** link = &m->client->first; *link != nullptr;
                     link = &(*link)->client_next) {
                    if (*link == m) {
                        *link = m->client_next;
                        break;
                    }
                }
                gw_free_magic_direct(m->handle);
                delete m;
            }
            gw_kill_list_internal(l);
        }
    }
    {
        SemLock requests(gw_request_sem);
        while (gw_requests != nullptr) {
            gw_request_t* r = gw_requests;
            gw_requests = r->next;
            gw_free_magic_direct(r->handle);
            delete r;
        }
    }
    for (uint16_t pid = 0; pid < GW_PIDS; pid++) {
        // Cancelled before the reset, since gw_pid_reset sets query_ref to 0 and the pending
        // completion could no longer be named.
        if (gw_pids[pid].query_ref != 0) {
            routing_completion_cancel(gw_pids[pid].query_ref);
        }
        gw_pid_reset(pid);
    }
    gateway_stop = false;
}
