// Computed-channel framework: chain validation and start, measurement instances, shared
// conversions.
#include "compute/awm_man.h"

#include <cmath>
#include <cstring>
#include <new>

#include "bus/gw_meas.h"
#include "compute/awm_blocks.h"
#include "frame/cal_layout.h"
#include "frame/seram_peers.h"
#include "frame/syslogx.h"
#include "frame/time_base.h"
#include "platform/rtos/rtos.h"

// Indexed by block type, with null entries for types that have no block. Lookups therefore test
// the entry before the operation they want from it.
const awm_entry_t* AWM_Tab[AWM_TAB_SIZE] = {};
// Indexed by VC number, which is the position of the record in the chain. A null record marks an
// unused channel.
vc_data_t vc_data_tab[AWM_CHANNELS] = {};
std::atomic<uint32_t> error_toggle{0};
std::atomic<uint8_t> AWM_sched_STOP{0};
std::atomic<uint32_t> awm_man_measerr{0};

gw_client_t* gw_client_h = nullptr;

namespace {

// Serialises the start and end of measurement instances: the measurement server's command
// handling and the XCP slave request them from different tasks.
SEM_ID awm_man_mutex = nullptr;
// The semaphore is created on first use, so a measurement request takes the same lock whether or
// not the start has run.
SEM_ID mutex() {
    static SEM_ID m = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
    return m;
}

// Both the start and a direct call of the validation need the table, so whichever comes first
// fills it and later calls return at once.
bool tableFilled = false;
void fillTable() {
    if (tableFilled)
        return;
#define AWM_BLOCK(type, entry) AWM_Tab[type] = &entry;
#include "compute/awm_block_types.def"
#undef AWM_BLOCK
    tableFilled = true;
}

void resetBlockTypes() {
    for (const awm_entry_t* d : AWM_Tab) {
        if (d != nullptr && d->reset != nullptr)
            d->reset();
    }
}

const gw_callback_list_t awm_man_callbacks = {{
    {nullptr, 0},
    {awm_man_meas_read, 100},
    {awm_man_meas_stop, 100},
    {awm_man_meas_start, 100},
    {nullptr, 0},
    {awm_man_meas_tout, 0},
}};

// Set only at the end of a complete start. A further awm_man_ini then tears the running set down
// before it builds a new one.
bool started = false;

// The queued filter measurement of a channel (PID and VC index) at a raster, or null.
awm_meas_s* findFir(uint32_t channel, uint16_t raster) {
    // The raster indexes the queue heads directly, so one past the array is turned away before the
    // walk.
    if (raster >= AWM_RASTER_QUEUES)
        return nullptr;
    for (awm_sched_node_t* n = awm_cyclic_head[raster]; n != nullptr; n = n->next) {
        // Nodes of other operations carry a different kind of argument, which the filter accessors
        // below could not interpret. The operation is therefore compared before the argument is
        // used.
        if (n->op != entry_fir_filter.meas || n->argument == nullptr || n->owner == nullptr)
            continue;
        // Channel 0x057C0302 gives PID 5 and VC 3. The subchannel byte (2) is not compared, so all
        // subchannels of a channel share one filter per raster.
        if (awm_fir_filter_get_pid(n->argument) == (channel >> 24) &&
            awm_fir_filter_get_VC_NUM(n->argument) == ((channel >> 8) & 0x3FF) &&
            awm_fir_filter_get_raster(n->argument) == raster)
            return n->owner;
    }
    return nullptr;
}

}  // namespace

// Walks the chain record by record without starting anything. The chain ends at the first position
// without a head tag, so an empty chain is valid and returns 1.
uint8_t awm_man_validate_chain(const uint8_t* chain, uint32_t size) {
    fillTable();
    uint32_t p = 0;
    for (uint32_t n = 0;; ++n) {
        if (p + 2 > size || awm_rd16(chain + p) != AWM_TAG_HEAD)
            return 1;
        // A length field cut off by the end of the object, a length shorter than head and
        // footer, or one that runs past the object has no footer to find.
        const uint32_t len = p + 4 <= size ? awm_rec_len(chain + p) : 0;
        // The order of the tests matters: the footer is read only once the length is known to fit.
        // `size - p` cannot wrap, because the head test has shown that two bytes are left. In the
        // shortest record, 42 bytes, the footer sits at offset 40, right behind the head.
        if (len < AWM_MIN_RECORD_LEN || len > size - p ||
            awm_rd16(chain + p + len - 2) != AWM_TAG_FOOT) {
            SYSLOGX_FLOOD(LOG_ERR_P, "awm_man_ini: footer tag not found");
            return 0;
        }
        const uint16_t type = awm_rec_type(chain + p);
        if (type >= AWM_TAB_SIZE) {
            SYSLOGX_FLOOD(LOG_ERR_P, "awm_man_ini: invalid AWM_Tab[] index!");
            return 0;
        }
        const awm_entry_t* d = AWM_Tab[type];
        if (d == nullptr || d->getCfgLen == nullptr) {
            SYSLOGX_FLOOD(LOG_ERR_P, "awm_man_ini: AWM has no getCfgLen function");
            return 0;
        }
        // The length must match the block's own layout exactly. A footer found at the stated
        // length is not enough.
        if (d->getCfgLen() != len) {
            SYSLOGX_FLOOD(LOG_ERR_P, "awm_man_ini: type %X - invalid dataset len %d != %d", type,
                          static_cast<int>(d->getCfgLen()), static_cast<int>(len));
            return 0;
        }
        // Tested only when another complete record is found, so exactly 256 records pass: the next
        // round ends at the missing head tag. A 257th valid record (n = 256) refuses the whole
        // chain.
        if (n >= AWM_CHANNELS) {
            SYSLOGX_FLOOD(LOG_ERR_P, "awm_man_ini: dataset too large (>%u)", AWM_CHANNELS);
            return 0;
        }
        p += len;
    }
}

namespace {

// Fills the table entry of one record. The record is stored before ini runs and stays even when
// nothing is started, so the channel can still be looked up and measured if its type has the
// measurement operations.
void startChannel(uint16_t n, const uint8_t* rec) {
    vc_data_t& e = vc_data_tab[n];
    e = vc_data_t{};
    e.record = rec;
    const uint16_t type = awm_rec_type(rec);
    // The table decides which types start: the filter type, which no record starts, has no ini.
    const awm_entry_t* d = type < AWM_TAB_SIZE ? AWM_Tab[type] : nullptr;
    if (d == nullptr || d->ini == nullptr)
        return;
    // The raster used unless ini writes another one through the pointer.
    uint32_t raster = 3;
    e.instance = d->ini(rec, n, &raster);
    // A block without a cyclic call keeps its instance but gets no node, so ending a channel has
    // to test the two separately.
    if (e.instance != nullptr && d->cyclicCall != nullptr) {
        e.node = awm_sched_queue_head(d->cyclicCall, e.instance, static_cast<uint16_t>(raster));
    }
}

}  // namespace

// The bits are copied rather than read through a cast pointer, since record fields may lie at any
// byte position.
float awm_rdf32(const uint8_t* p) {
    uint32_t bits = awm_rd32(p);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// Reads the address at offset 0, the six coefficients at 8 to 31 and the type at 32. Bytes 4 to 7
// and the last two of the 36 are not used.
void awm_read_input_ref(const uint8_t* p, awm_input_ref_t* out) {
    out->address = awm_rd32(p);
    for (int i = 0; i < 6; ++i)
        out->coef[i] = awm_rdf32(p + 8 + 4 * i);
    out->dtype = awm_rd16(p + 0x20);
}

void awm_rec_outcoef(const uint8_t* rec, float coef[6]) {
    for (int i = 0; i < 6; ++i)
        coef[i] = awm_rdf32(rec + AWM_OFS_OUTCOEF + 4 * i);
}

// The page offset is loaded on each call, so a page switch takes effect at the next read. Pass the
// record pointer as the chain gives it, as the offset is added here.
uint16_t awm_rec_adjcmd(const uint8_t* rec) {
    return awm_rd16(rec + seramActiveOffset.load(std::memory_order_relaxed) + AWM_OFS_ADJCMD);
}

float awm_rec_adjtarget(const uint8_t* rec) {
    return awm_rdf32(rec + seramActiveOffset.load(std::memory_order_relaxed) + AWM_OFS_ADJTARGET);
}

// Old channels end first, then the shared state is reset, and only a valid chain gets as far as
// the gateway and the blocks. On a return of 0 no channel has been started and `started` stays
// false.
uint8_t awm_man_ini() {
    fillTable();
    if (awm_man_mutex == nullptr)
        awm_man_mutex = mutex();
    if (started)
        awm_man_deinit();
    awm_man_hwt_ini();
    awm_man_reset_toggle();
    resetBlockTypes();
    AWM_sched_STOP.store(0);
    if (awm_sched_common_ini() != 1)
        return 0;  // no lock for the queues: run without computed channels
    const uint8_t* chain = cal_CfgMat_VC_config();
    // The whole chain is checked before its first record starts, so a fault in the last record
    // leaves no channels half started.
    if (awm_man_validate_chain(chain, CALSIZE_CfgMat_VC_config) != 1)
        return 0;
    // Connected before the loop, so that a block's ini already finds the client handle.
    gw_client_h = gw_connect(&awm_man_callbacks);
    syslogx(LOG_INFO_P, "awm_man_ini: Dataset valid, starting awm...");
    uint32_t p = 0;
    // Relies on the validation above: lengths are followed without a further check, and the loop
    // counter becomes the VC number.
    for (uint16_t n = 0; n < AWM_CHANNELS; ++n) {
        if (p + 2 > CALSIZE_CfgMat_VC_config || awm_rd16(chain + p) != AWM_TAG_HEAD)
            break;
        startChannel(n, chain + p);
        p += awm_rec_len(chain + p);
    }
    awm_man_load_adj_data();
    started = true;
    return 1;
}

// Only raises the flag. Queues, instances and measurements stay as they are, and the next
// awm_man_ini clears the flag again.
void awm_man_stop() {
    AWM_sched_STOP.store(1);
}

void awm_man_deinit() {
    AWM_sched_STOP.store(1);
    for (uint16_t n = 0; n < AWM_CHANNELS; ++n) {
        vc_data_t& e = vc_data_tab[n];
        // The node leaves its queue before the block shuts down, so the queue never holds a node
        // whose instance has ended.
        if (e.node != nullptr)
            awm_sched_unqueue(e.node);
        if (e.instance != nullptr && e.record != nullptr) {
            // An instance exists only where startChannel found the type inside the table, so the
            // index is not checked again here.
            const awm_entry_t* d = AWM_Tab[awm_rec_type(e.record)];
            if (d != nullptr && d->shutdown != nullptr)
                d->shutdown(e.instance);
        }
        e = vc_data_t{};
    }
    resetBlockTypes();
    // Measurement nodes left: their instances end with them. The blocks' measurements go first,
    // so that each ends its own links of the filter chains before the chains are ended.
    for (uint16_t r = 0; r < AWM_RASTER_QUEUES; ++r) {
        awm_sched_node_t* n = awm_cyclic_head[r];
        while (n != nullptr) {
            // Taken before the measurement ends, because ending it removes the node. When a block
            // measurement did end, the walk restarts at the head instead, as the saved node may be
            // gone too.
            awm_sched_node_t* next = n->next;
            if (n->owner != nullptr && n->owner->type != AWM_TYPE_FIR) {
                awm_man_AWM_shutdownMeasure(n->owner);
                next = awm_cyclic_head[r];  // ending may have changed any queue
            }
            n = next;
        }
    }
    for (uint16_t r = 0; r < AWM_RASTER_QUEUES; ++r) {
        // Takes the head afresh each round. A filter with several links stays queued after a call
        // that drops only one of them, so it comes up again until its last link has gone.
        while (awm_cyclic_head[r] != nullptr) {
            awm_meas_s* owner = awm_cyclic_head[r]->owner;
            if (owner != nullptr) {
                awm_man_AWM_shutdownMeasure(owner);
            } else {
                awm_sched_unqueue(awm_cyclic_head[r]);
            }
        }
    }
    if (gw_client_h != nullptr) {
        gw_disconnect(gw_client_h);
        gw_client_h = nullptr;
    }
    started = false;
}

// Checks the address and finds the block type from the channel's record. The PID is not looked at.
awm_meas_s* awm_man_AWM_setupMeasure(uint32_t channel, uint16_t raster, void** value) {
    if (((channel >> 18) & 0x3F) != AWM_KIND)
        return nullptr;
    const uint32_t vc = (channel >> 8) & 0x3FF;
    // The VC field has 10 bits and can name up to 1023, while the table has 256 entries, so the
    // range test must come before the access.
    if (vc >= AWM_CHANNELS || vc_data_tab[vc].record == nullptr)
        return nullptr;
    return awm_man_AWM_start(channel, raster, awm_rec_type(vc_data_tab[vc].record), value);
}

// Creates the measurement handle, lets the block choose context and value, and queues the block's
// measuring operation. The type is a parameter of its own because filters are started with
// AWM_TYPE_FIR, which no record starts. `value` may be null when the caller needs only the handle.
awm_meas_s* awm_man_AWM_start(uint32_t channel, uint16_t raster, uint16_t type, void** value) {
    auto* inst = new (std::nothrow) awm_meas_s{};
    if (inst == nullptr) {
        SYSLOGX_FLOOD(LOG_ERR_P, "awm_man_AWM_start: mem alloc fail, raster %u, typ %u, VC 0x%X",
                      raster, type, channel);
        return nullptr;
    }
    inst->type = type;
    if (type >= AWM_TAB_SIZE) {
        SYSLOGX_FLOOD(LOG_ERR_P, "awm_man_AWM_start: invalid AWM_Tab[] index 0x%X!", type);
        delete inst;
        return nullptr;
    }
    const awm_entry_t* d = AWM_Tab[type];
    if (d == nullptr || d->setupmeas == nullptr || d->meas == nullptr) {
        delete inst;
        return nullptr;
    }
    SemTry g(mutex(), WAIT_FOREVER);
    if (!g) {
        delete inst;
        return nullptr;  // the queues are out of reach: no measurement
    }
    if (type == AWM_TYPE_FIR) {
        // One filter per channel and raster: a queued one takes the new link.
        if (awm_meas_s* shared = findFir(channel, raster)) {
            // The new handle is dropped, and setupmeas runs only to add the link; its value
            // pointer is discarded. The caller gets the same handle as the earlier users, and each
            // of them ends it once.
            delete inst;
            void* v = nullptr;
            d->setupmeas(channel, raster, &v);
            g.release();
            if (value != nullptr)
                *value = shared->value;
            return shared;
        }
    }
    // Value and context are independent results. A value without a context is a valid measurement
    // that is read directly and needs no node; a context without a value is refused below.
    inst->context = d->setupmeas(channel, raster, &inst->value);
    if (inst->context != nullptr)
        inst->node = awm_sched_queue_tail(d->meas, inst->context, inst, raster);
    if (inst->value == nullptr) {
        // A context without a value is never read: it ends here instead of running unread.
        if (inst->node != nullptr)
            awm_sched_unqueue(inst->node);
        if (inst->context != nullptr && d->shutdownMeasure != nullptr)
            d->shutdownMeasure(inst->context);
        g.release();
        delete inst;
        return nullptr;
    }
    g.release();
    if (value != nullptr)
        *value = inst->value;
    return inst;
}

// Returns 0 wherever no latency can be determined. A block's getLatency can receive a null
// context, as a measurement kept for its value alone has none.
uint16_t awm_man_AWM_getLatency(awm_meas_s* instance) {
    if (instance == nullptr)
        return 0;
    if (instance->type >= AWM_TAB_SIZE) {
        SYSLOGX_FLOOD(LOG_ERR_P, "awm_man_AWM_getLatency: invalid AWM_Tab[] index!");
        return 0;
    }
    const awm_entry_t* d = AWM_Tab[instance->type];
    if (d == nullptr || d->getLatency == nullptr)
        return 0;
    return d->getLatency(instance->context);
}

// Ends one use of a measurement and returns the block's own result, or 0 when nothing could be
// ended. The link count is read before shutdownMeasure runs, because that call may end the context
// holding it.
uint8_t awm_man_AWM_shutdownMeasure(awm_meas_s* instance) {
    if (instance == nullptr || instance->type >= AWM_TAB_SIZE) {
        SYSLOGX_FLOOD(LOG_ERR_P, "awm_man_AWM_shutdownMeasure: invalid AWM_Tab[] index!");
        return 0;
    }
    const awm_entry_t* d = AWM_Tab[instance->type];
    SemTry g(mutex(), WAIT_FOREVER);
    if (!g)
        return 0;  // the queues are out of reach: the measurement stays, as any failed end does
    const bool fir = instance->type == AWM_TYPE_FIR;
    // A shared filter stays queued until its last user goes.
    if (instance->node != nullptr && (!fir || awm_fir_filter_link_count(instance->context) <= 1)) {
        awm_sched_unqueue(instance->node);
        instance->node = nullptr;
    }
    uint8_t result = 0;
    if (d != nullptr && d->shutdownMeasure != nullptr)
        result = d->shutdownMeasure(instance->context);
    g.release();
    // A block measurement is deleted whatever its result. A filter handle may still be held by
    // other users, so it is deleted only when the filter reports 1 or has no context.
    if (!fir || result == 1 || instance->context == nullptr)
        delete instance;
    return result;
}

// The peer table passes handles as integers, so these lambdas convert them to and from awm_meas_s
// pointers. A handle of 0 means refused.
void awm_man_fillSeramPeers(SeramPeers& p) {
    p.awm_man_stop = awm_man_stop;
    p.awm_man_dwnl_adj_data = awm_man_dwnl_adj_data;
    p.awm_man_AWM_setupMeasure = [](uint32_t address, uint16_t raster, uintptr_t* source,
                                    uint32_t* sourceSize) -> uintptr_t {
        void* value = nullptr;
        awm_meas_s* m = awm_man_AWM_setupMeasure(address, raster, &value);
        // On a refusal `source` and `sourceSize` keep what the caller had in them.
        if (m == nullptr)
            return 0;
        *source = reinterpret_cast<uintptr_t>(value);
        *sourceSize = 4;  // every value slot of a block holds 4 bytes
        return reinterpret_cast<uintptr_t>(m);
    };
    p.awm_man_AWM_shutdownMeasure = [](uintptr_t context) {
        awm_man_AWM_shutdownMeasure(reinterpret_cast<awm_meas_s*>(context));
    };
    p.awm_man_AWM_getLatency = [](uintptr_t context) {
        return awm_man_AWM_getLatency(reinterpret_cast<awm_meas_s*>(context));
    };
}

vc_data_t* awm_man_get_cfg(uint32_t channel) {
    return awm_man_get_cfg_by_chan(static_cast<uint16_t>((channel >> 8) & 0x3FF));
}

// Non-null for any index below 256, including channels without a record, so callers still have to
// test the members they use.
vc_data_t* awm_man_get_cfg_by_chan(uint16_t vc) {
    return vc < AWM_CHANNELS ? &vc_data_tab[vc] : nullptr;
}

// An index past the table reads 0, which cannot be told from a stored 0.
uint16_t awm_man_get_adc_chan(uint16_t vc) {
    return vc < AWM_CHANNELS ? cal_CfgMat_Board_Channel()[vc] : 0;
}

// The out-of-range answer 0xFFFF lies beyond the 256 adjustment records, so it cannot be mistaken
// for one of them.
uint16_t awm_man_get_adj_idx(uint16_t vc) {
    return vc < AWM_CHANNELS ? cal_CfgMat_AdjIndex()[vc] : 0xFFFF;
}

// Uses only as many low bytes as the type has and ignores the rest: 0x0001FFFE as CHAN_SINT16
// gives -2. CHAN_BOOL gives its byte unchanged, so 5 stays 5.0. An unknown type gives 0.0.
double awm_man_conv2double(uint32_t raw, uint16_t dtype) {
    switch (dtype) {
        case CHAN_SINT8:
            return static_cast<int8_t>(raw & 0xFF);
        case CHAN_UINT8:
        case CHAN_BOOL:
            return raw & 0xFF;
        case CHAN_SINT16:
            return static_cast<int16_t>(raw & 0xFFFF);
        case CHAN_UINT16:
            return raw & 0xFFFF;
        case CHAN_SINT32:
            return static_cast<int32_t>(raw);
        case CHAN_UINT32:
            return raw;
        case CHAN_FLOAT: {
            float f;
            std::memcpy(&f, &raw, sizeof f);
            return f;
        }
        default:
            return 0.0;
    }
}

// Clears just the width of the type; the bytes behind it keep their content, and an unknown type
// writes nothing.
void awm_man_init_data(void* slot, uint8_t dtype) {
    if (slot == nullptr)
        return;
    switch (dtype) {
        case CHAN_SINT8:
        case CHAN_UINT8:
        case CHAN_BOOL:
            std::memset(slot, 0, 1);
            break;
        case CHAN_SINT16:
        case CHAN_UINT16:
            std::memset(slot, 0, 2);
            break;
        case CHAN_SINT32:
        case CHAN_UINT32:
            std::memset(slot, 0, 4);
            break;
        case CHAN_FLOAT: {
            const float z = 0.0f;
            std::memcpy(slot, &z, sizeof z);
            break;
        }
        default:
            break;
    }
}

// Reduces the coefficients to a straight line, using only b, c and f. With b = 2, c = 10 and f = 4
// the factor is 0.5 and the offset 2.5, so a raw 100 becomes 52.5.
void awm_man_quant2fact_offs(const float coef[6], awm_quant_t* out) {
    const float f = coef[5];
    if (f == 0.0f) {
        SYSLOGX_FLOOD(LOG_ERR_P, "awm_man_quant2fact_offs: quantisation parameter F is 0.0 !!!");
        *out = awm_quant_t{1.0f, 0.0f, 0};
        return;
    }
    const float factor = coef[1] / f;
    const float offset = coef[2] / f;
    // A line this close to identity is marked as not to be applied, which spares awm_cell_phys the
    // arithmetic.
    if (std::fabs(static_cast<double>(factor) - 1.0) < 1e-7 &&
        std::fabs(static_cast<double>(offset)) < 1e-7) {
        *out = awm_quant_t{1.0f, 0.0f, 0};
        return;
    }
    *out = awm_quant_t{factor, offset, 1};
}

// There is no test for a zero denominator. The resulting infinity or NaN is dealt with by the
// saturating conversions, which give the limit or 0.
double awm_rational(const float coef[6], double x) {
    return (coef[0] * x * x + coef[1] * x + coef[2]) / (coef[3] * x * x + coef[4] * x + coef[5]);
}

// 2.5 gives 3 and -2.5 gives -3. NaN passes through, so callers that convert to an integer test
// for it.
double awm_round(double x) {
    return x > 0.0 ? std::trunc(x + 0.5) : std::trunc(x - 0.5);
}

int32_t awm_sat_s32(double x) {
    const double r = awm_round(x);
    // NaN fails every comparison and would reach the cast, so it is caught first. The limits come
    // next, because casting a double outside the integer's range is undefined.
    if (std::isnan(r))
        return 0;
    if (r >= 2147483647.0)
        return INT32_MAX;
    if (r <= -2147483648.0)
        return INT32_MIN;
    return static_cast<int32_t>(r);
}

uint32_t awm_sat_u32(double x) {
    const double r = awm_round(x);
    if (std::isnan(r) || r <= 0.0)
        return 0;
    if (r >= 4294967295.0)
        return UINT32_MAX;
    return static_cast<uint32_t>(r);
}

// Saturation happens at 32 bits, then the narrower types keep the low bytes: 300.0 as CHAN_UINT8
// stores 44. Negative values in an unsigned type store 0.
void awm_store_int(void* slot, uint16_t dtype, double q) {
    const bool sign = dtype == CHAN_SINT8 || dtype == CHAN_SINT16 || dtype == CHAN_SINT32;
    const uint32_t v = sign ? static_cast<uint32_t>(awm_sat_s32(q)) : awm_sat_u32(q);
    // The comparisons rely on the type codes rising with the width, so the order of chan_dtype_e
    // matters here.
    if (dtype <= CHAN_UINT8) {
        const uint8_t b = static_cast<uint8_t>(v);
        std::memcpy(slot, &b, 1);
    } else if (dtype <= CHAN_UINT16) {
        const uint16_t h = static_cast<uint16_t>(v);
        std::memcpy(slot, &h, 2);
    } else {
        std::memcpy(slot, &v, 4);
    }
}

// The output coefficients apply to integer types only; float and bool take y itself. An unknown
// type leaves the slot untouched.
void awm_store_output(void* slot, uint16_t dtype, const float outcoef[6], double y) {
    if (dtype <= CHAN_UINT32) {
        awm_store_int(slot, dtype, awm_rational(outcoef, y));
    } else if (dtype == CHAN_FLOAT) {
        const float f = static_cast<float>(y);
        std::memcpy(slot, &f, 4);
    } else if (dtype == CHAN_BOOL) {
        const uint8_t b = awm_truth(y) ? 1 : 0;
        std::memcpy(slot, &b, 1);
    }
}

double awm_cell_phys(const awm_input_cell_t& cell, const awm_quant_t& q) {
    const double x = awm_man_conv2double(cell.raw.load(std::memory_order_relaxed),
                                         cell.dtype.load(std::memory_order_relaxed));
    return q.apply == 1 ? q.offset + x * q.factor : x;
}

// Wraps after about 49.7 days, so intervals should be formed by unsigned subtraction. 12 s and
// 345678901 ns give 12345.
uint32_t awm_appl_ms() {
    struct timespec t {};
    clock_appltime(&t);
    return static_cast<uint32_t>(t.tv_sec) * 1000u + static_cast<uint32_t>(t.tv_nsec / 1000000);
}
