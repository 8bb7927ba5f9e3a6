// Sensor blocks: sensor with offset (0x01), sensor curve (0x02), multipoint sensor (0x03) and
// frequency curve (0x12). They compute on demand at the raster of each measurement from the
// board input (through the channel's filter chain or read directly) or a gateway input.
#include <cmath>
#include <cstring>
#include <new>

#include "compute/awm_blocks.h"
#include "frame/cal_layout.h"
#include "frame/syslogx.h"

namespace {

// The four record lengths end four bytes after the last field read here. For the curve, 16 x/y
// pairs from 0x50 end at 0xD0, the two limits end at 0xD8 (216), and the length is 220.
constexpr uint16_t SENS_OFFS_LEN = 96;
constexpr uint16_t CURVE_LEN = 220;
constexpr uint16_t FREQU_LEN = 184;
constexpr uint16_t MPX_LEN = 116;
// Sizes the local arrays of the curve code and fixes where the limits stand behind the points, so
// it cannot change without the record layout.
constexpr uint32_t CURVE_MAX = 16;
constexpr uint32_t MPX_MIN = 2;
// Six y-values from 0x50 end at 0x68, where the multipoint limits begin.
constexpr uint32_t MPX_MAX = 6;

// State of one running measurement: created by setup, used by each run and freed by
// sensorShutdown. Pointers left null mean that the part is not in use.
struct awm_sensor_ctx_t {
    vc_data_t* entry;
    uint32_t channel;
    uint16_t raster;
    uint16_t board;
    // Set only for sub-channels 0 and 2 without a gateway input. sensorLatency and sensorShutdown
    // test it to see whether a filter has to be asked or stopped.
    awm_meas_s* filter;
    const float* filtered;
    // Linear output conversion worked out once in setup. It stays at factor 1 and offset 0 when
    // the record's coefficients are not linear, and the frequency curve does not use it.
    float factor;
    float offset;
    awm_input_ref_t ref;
    // Embedded in the context and handed to the gateway by address, so it must be stopped before
    // the context is deleted.
    awm_input_cell_t cell;
    awm_adj_data_t* adj;
    // setup hands out the address of this field, so the reader sees each run's result here until
    // shutdown frees the context.
    uint32_t value;  // the sub-channel's value in its stored type
};

// Bit 1 of the sub-channel asks for the raw input instead of the computed value. Without a
// gateway, bit 0 asks for the direct board reading instead of the filtered one. So 0 is computed
// from the filter, 1 computed from the direct reading, 2 raw from the filter and 3 raw from the
// direct reading.
uint8_t subOf(const awm_sensor_ctx_t* c) {
    return static_cast<uint8_t>(c->channel & 0xFF);
}
// The virtual channel is held in bits 8 to 17: channel 0x1203 gives 0x12, with sub-channel 3 in
// the low byte.
uint16_t vcOf(uint32_t channel) {
    return static_cast<uint16_t>((channel >> 8) & 0x3FF);
}

// Indices from 255 up mean that the channel has no adjustment data; callers have to handle the
// null.
awm_adj_data_t* adjOf(uint16_t vc) {
    const uint16_t i = awm_man_get_adj_idx(vc);
    return i < 255 ? awm_man_get_adj_data(i) : nullptr;
}

// The type must be tested before the address: in a frequency curve record, offset 0x28 holds the
// point count, which would otherwise pass for a gateway address.
bool hasGateway(const uint8_t* rec) {
    const uint16_t t = awm_rec_type(rec);
    return (t == 0x01 || t == 0x02) && awm_rd32(rec + 0x28) != 0;
}

// Point count of a curve record, kept within its stored points.
uint32_t curvePoints(const uint8_t* rec) {
    // The clamp to 1..16 keeps the index of the last point, n - 1, from wrapping below zero and
    // keeps the copies in readCurve within their arrays.
    const uint32_t n = awm_rd16(rec + (awm_rec_type(rec) == 0x12 ? 0x28 : 0x4C));
    return n < 1 ? 1 : n > CURVE_MAX ? CURVE_MAX : n;
}

// Reads the n x-values and n y-values of a curve record into xs, ys.
void readCurve(const uint8_t* rec, float xs[CURVE_MAX], float ys[CURVE_MAX], uint32_t* n) {
    *n = curvePoints(rec);
    // The y-values follow directly after the n x-values in use, not after room for 16. With 5
    // points at 0x50 the y-values start at 0x50 + 20 = 0x64.
    const uint8_t* p = rec + (awm_rec_type(rec) == 0x12 ? 0x2C : 0x50);
    std::memcpy(xs, p, 4 * *n);
    std::memcpy(ys, p + 4 * *n, 4 * *n);
}

// Reports only: setup carries on with factor 1 and offset 0.
void illegalConversion(uint16_t type, uint16_t vc) {
    if (type == 0x01)
        SYSLOGX_FLOOD(LOG_ERR_P, "awm_0x01_sens_offs_setupmeas: illegal conversion channel 0x%02Xh",
                      vc);
    else if (type == 0x02)
        SYSLOGX_FLOOD(LOG_ERR_P, "awm_0x02_curve_setupmeas: illegal conversion channel 0x%02Xh",
                      vc);
    else
        SYSLOGX_FLOOD(LOG_ERR_P, "awm_0x03_mpx_setupmeas: illegal conversion channel 0x%02Xh", vc);
}

// Builds the context for one measurement and connects its input: a gateway cell, a filter, or
// nothing for a direct board reading. It returns null, with the value pointer left as it was, when
// memory or the channel's record is missing.
void* setup(uint32_t channel, uint16_t raster, void** value) {
    // The empty braces zero the fields, which is what lets later code test filter, filtered and
    // adj for null.
    auto* c = new (std::nothrow) awm_sensor_ctx_t{};
    if (c == nullptr)
        return nullptr;
    const uint16_t vc = vcOf(channel);
    c->entry = awm_man_get_cfg(channel);
    c->channel = channel;
    c->raster = raster;
    c->board = awm_man_get_adc_chan(vc);
    c->adj = adjOf(vc);
    c->factor = 1.0f;
    const uint8_t* rec = c->entry != nullptr ? c->entry->record : nullptr;
    // The runs read the record through the entry without testing it again, so a context without
    // one must not leave this function.
    if (rec == nullptr) {
        delete c;
        return nullptr;
    }
    const uint16_t type = awm_rec_type(rec);
    if (type != 0x12) {
        float k[6];
        awm_rec_outcoef(rec, k);
        // With k[0], k[3] and k[4] zero, the conversion reduces to (k[1] * y + k[2]) / k[5]. For
        // k[1] = 10, k[2] = 5 and k[5] = 2 the factor is 5 and the offset 2.5, so y = 3 is put out
        // as 17.5.
        if (k[5] != 0.0f && k[0] == 0.0f && k[3] == 0.0f && k[4] == 0.0f) {
            c->factor = k[1] / k[5];
            c->offset = k[2] / k[5];
        } else {
            illegalConversion(type, vc);
        }
    }
    if (type == 0x02 || type == 0x12) {
        const uint32_t n = awm_rd16(rec + (type == 0x12 ? 0x28 : 0x4C));
        // More points than the record stores: reported here, measured with the stored ones.
        if (n > CURVE_MAX && type == 0x12)
            SYSLOGX_FLOOD(LOG_ERR_P,
                          "awm_0x12_curve_setupmeas: excessive data table size 'curve.len': %d, "
                          "MAX: %d",
                          static_cast<int>(n), static_cast<int>(CURVE_MAX));
        else if (n > CURVE_MAX)
            SYSLOGX_FLOOD(LOG_ERR_P,
                          "awm_0x02_curve_setupmeas: excessive data table size 'curve.len': %d, "
                          "MAX: %d",
                          static_cast<int>(n), static_cast<int>(CURVE_MAX));
    }
    // These blocks always read their board input: a gateway address is reported and ignored.
    if (type == 0x03 && awm_rd32(rec + 0x28) != 0)
        SYSLOGX_FLOOD(LOG_ERR_P, "awm_0x03_mpx_setupmeas: no TypII AWM possible");
    if (type == 0x05 && awm_rd32(rec + 0x28) != 0)
        SYSLOGX_FLOOD(LOG_ERR_P, "awm_0x05_velocity_setupmeas: no TypII AWM possible");
    if (type == 0x06 && awm_rd32(rec + 0x28) != 0)
        SYSLOGX_FLOOD(LOG_ERR_P, "awm_0x06_revolution_setupmeas: no TypII AWM possible");
    // Gateway and filter exclude each other: with a gateway input, all sub-channels read the cell
    // and no filter is started.
    if (hasGateway(rec)) {
        awm_read_input_ref(rec + 0x28, &c->ref);
        awm_cell_subscribe(c->ref, c->cell, raster);
    } else {
        const uint8_t sub = static_cast<uint8_t>(channel & 0xFF);
        if (sub == 0 || sub == 2) {
            // Starts as null so that input() can tell when the filter start delivered no output.
            void* v = nullptr;
            c->filter = awm_man_AWM_start(channel, raster, AWM_TYPE_FIR, &v);
            c->filtered = static_cast<const float*>(v);
        }
    }
    *value = &c->value;
    return c;
}

// The input of a run; false when there is none to compute with.
bool input(awm_sensor_ctx_t* c, float* x) {
    *x = -1.0f;
    const uint8_t* rec = c->entry->record;
    // Tested before the gateway branch, so an unknown sub-channel is refused for both kinds of
    // input.
    if (subOf(c) > 3)
        return false;
    // While the gateway cell holds no valid value, the run still goes ahead, with the -1 set above
    // as its input.
    if (hasGateway(rec)) {
        if (c->cell.valid.load(std::memory_order_relaxed) == 1)
            *x = static_cast<float>(
                awm_rational(c->ref.coef, c->cell.value.load(std::memory_order_relaxed)));
        return true;
    }
    switch (subOf(c)) {
        case 0:
        case 2:
            // A filter that could not start leaves the sub-channel without a value.
            if (c->filtered == nullptr)
                return false;
            *x = *c->filtered;
            return true;
        case 1:
        case 3:
            *x = awm_get_channel(c->board);
            return true;
        default:
            return false;
    }
}

// The context and input of a run; null when the run has nothing to compute, with *badSub set
// for a sub-channel the block does not have.
awm_sensor_ctx_t* runInput(void* context, float* x, bool* badSub) {
    auto* c = static_cast<awm_sensor_ctx_t*>(context);
    *badSub = false;
    if (c == nullptr)
        return nullptr;
    // A false result has two causes, an unknown sub-channel or a filter without output. Only the
    // first sets the flag, so only the first gets logged by blockInput.
    if (!input(c, x)) {
        *badSub = subOf(c) > 3;
        return nullptr;
    }
    return c;
}

// A block's name as a template argument: each block's run keeps a flood limit of its own.
template <size_t N>
struct BlockName {
    // N counts the terminating zero of the literal, so text can be printed with %s as it is.
    char text[N];
    // Not explicit, so that a plain string literal converts to the template argument in
    // blockInput<"...">.
    constexpr BlockName(const char (&s)[N]) {  // NOLINT: made from a literal
        for (size_t i = 0; i < N; ++i)
            text[i] = s[i];
    }
};

// How a run logs a sub-channel the block does not have.
enum class BadSubLog : uint8_t { none, scNum, request };

// The context and input of a block's run, as runInput gives them; a sub-channel the block does
// not have is logged under the block's name.
template <BlockName Name, BadSubLog Log>
awm_sensor_ctx_t* blockInput(void* context, float* x) {
    bool bad;
    awm_sensor_ctx_t* c = runInput(context, x, &bad);
    // The sub-channel has to come from context because c is null here. The flag is set only after
    // runInput found the context present, so the access holds.
    if (c == nullptr && bad) {
        const uint32_t sub = subOf(static_cast<awm_sensor_ctx_t*>(context));
        if constexpr (Log == BadSubLog::scNum)
            SYSLOGX_FLOOD(LOG_ERR_P, "%s() SC_NUM 0x%X invalid", Name.text, sub);
        else if constexpr (Log == BadSubLog::request)
            SYSLOGX_FLOOD(LOG_ERR_P, "%s: invalid subchannel 0x%X measurement request", Name.text,
                          sub);
    }
    return c;
}

void storeRaw(awm_sensor_ctx_t* c, double x) {
    // Only two bytes of value are written; the upper two keep what they held.
    const uint16_t raw = static_cast<uint16_t>(awm_sat_u32(x));
    std::memcpy(&c->value, &raw, 2);
}

// Limits (upper first), then the output type: f32 as is, integers through the linear form
// (full form for the frequency curve); BOOL and above store nothing.
void output(awm_sensor_ctx_t* c, const uint8_t* rec, double y, float lo, float hi) {
    // Because the lower limit is applied last, it wins if the two are crossed: with hi = 10 and lo
    // = 20, y = 15 becomes 10 and then 20. A NaN fails both comparisons and passes unchanged.
    if (y > hi)
        y = hi;
    if (y < lo)
        y = lo;
    const uint16_t dt = awm_rec_dtype(rec);
    if (dt == CHAN_FLOAT) {
        const float f = static_cast<float>(y);
        std::memcpy(&c->value, &f, 4);
    } else if (dt <= CHAN_UINT32) {
        double q;
        // The frequency curve reads its coefficients from the record on each run, while the other
        // types use the factor and offset taken at setup and follow a changed conversion only
        // after a new setup.
        if (awm_rec_type(rec) == 0x12) {
            float k[6];
            awm_rec_outcoef(rec, k);
            q = awm_rational(k, y);
        } else {
            q = c->offset + static_cast<double>(c->factor) * y;
        }
        awm_store_int(&c->value, dt, q);
    }
}

// A channel without adjustment data is measured with an offset of zero.
float adjOffset(const awm_sensor_ctx_t* c) {
    return c->adj != nullptr ? c->adj->offset : 0.0f;
}

// ---- 0x01 --------------------------------------------------------------------------------------
uint8_t awm_0x01_sens_offs_meas(void* context, uint32_t) {
    float x;
    awm_sensor_ctx_t* c = blockInput<"awm_0x01_sens_offs_meas", BadSubLog::scNum>(context, &x);
    // Returns 0 only for a missing context. A run without a usable input returns 1 and leaves the
    // last value in place; the other blocks' runs do the same.
    if (c == nullptr)
        return context != nullptr;
    const uint8_t* rec = c->entry->record;
    // Raw sub-channels bypass the sensor formula, the adjustment, the limits and the output type.
    if ((subOf(c) & 2) != 0) {
        storeRaw(c, x);
        return 1;
    }
    const float o = awm_rdf32(rec + 0x4C);
    const float g = awm_rdf32(rec + 0x50);
    // With o = 500 and g = 20, an input of 2500 gives (2500 - 500) / 20 = 100, to which the
    // channel's adjustment is added.
    const float y = (x - o) / g + adjOffset(c);
    output(c, rec, y, awm_rdf32(rec + 0x54), awm_rdf32(rec + 0x58));
    return 1;
}

// ---- 0x02 / 0x12 -------------------------------------------------------------------------------
uint8_t curveMeas(void* context, bool frequ) {
    float x;
    // Only the frequency curve logs a sub-channel it does not have.
    awm_sensor_ctx_t* c = frequ ? blockInput<"awm_0x12_curve_meas", BadSubLog::request>(context, &x)
                                : blockInput<"awm_0x02_curve_meas", BadSubLog::none>(context, &x);
    if (c == nullptr)
        return context != nullptr;
    const uint8_t* rec = c->entry->record;
    if ((subOf(c) & 2) != 0) {
        double r = x;
        // Keeps the frequency input within the signed 16-bit range before it is narrowed: 40000 is
        // stored as 32767. The sensor curve stores its input without this step.
        if (frequ)
            r = r < -32768.0 ? -32768.0 : r > 32767.0 ? 32767.0 : r;
        storeRaw(c, r);
        return 1;
    }
    float xs[CURVE_MAX], ys[CURVE_MAX];
    uint32_t n;
    // The points are read from the record on each run, so a changed curve takes effect without a
    // new setup.
    readCurve(rec, xs, ys, &n);
    float y;
    // The lookup expects the index of the last point, not the number of points.
    awm_0x02_lookup(&y, ys, x, xs, n - 1);
    y += adjOffset(c);
    // The limits stand behind the room for all 16 points, however many are used: 0x2C + 128 = 0xAC
    // for the frequency curve and 0x50 + 128 = 0xD0 for the sensor curve.
    const uint32_t lim = frequ ? 0xAC : 0xD0;
    output(c, rec, y, awm_rdf32(rec + lim), awm_rdf32(rec + lim + 4));
    return 1;
}

uint8_t awm_0x02_curve_meas(void* context, uint32_t) {
    return curveMeas(context, false);
}
uint8_t awm_0x12_curve_meas(void* context, uint32_t) {
    return curveMeas(context, true);
}

// ---- 0x03 --------------------------------------------------------------------------------------
uint32_t mpxPoints(const uint8_t* rec) {
    const uint32_t n = awm_rd16(rec + 0x4C);
    // At least two points are needed for the lookup to have a segment, and at most six fit the
    // record and the setpoint list.
    return n < MPX_MIN ? MPX_MIN : n > MPX_MAX ? MPX_MAX : n;
}

void* awm_0x03_mpx_ini(const uint8_t*, uint16_t, uint32_t*) {
    return nullptr;  // the block has no cyclic part and keeps nothing per channel
}

uint8_t awm_0x03_mpx_meas(void* context, uint32_t) {
    float x;
    awm_sensor_ctx_t* c = blockInput<"awm_0x03_mpx_meas", BadSubLog::scNum>(context, &x);
    if (c == nullptr)
        return context != nullptr;
    const uint8_t* rec = c->entry->record;
    if ((subOf(c) & 2) != 0) {
        storeRaw(c, x);
        return 1;
    }
    awm_adj_data_t* adj = adjOf(vcOf(c->channel));
    // The x-axis of this block is the list of setpoints in the adjustment data, so without that
    // data there is no curve to compute. The value stays as it was.
    if (adj == nullptr) {
        SYSLOGX_FLOOD(LOG_ERR_P, "awm_0x03_mpx_meas: adjData NULL");
        return 1;
    }
    const uint32_t n = mpxPoints(rec);
    float ys[MPX_MAX];
    // All six stored y-values are copied; the lookup uses the first n.
    std::memcpy(ys, rec + 0x50, sizeof ys);
    float y;
    awm_0x03_lookup(&y, ys, x, adj->setpoint, n - 1);
    y += adj->offset;
    output(c, rec, y, awm_rdf32(rec + 0x68), awm_rdf32(rec + 0x6C));
    return 1;
}

// ---- 0x05 / 0x06 ------------------------------------------------------------------------------
constexpr uint16_t VELOCITY_LEN = 92;
constexpr uint16_t REVOLUTION_LEN = 84;

// Bounds a raw input to the signed 16-bit range. A NaN fails both comparisons and is passed on.
double clampRaw(float x) {
    return x < -32768.0f ? -32768.0 : x > 32767.0f ? 32767.0 : x;
}

uint8_t awm_0x05_velocity_meas(void* context, uint32_t) {
    float x;
    awm_sensor_ctx_t* c = blockInput<"awm_0x05_velocity_meas", BadSubLog::scNum>(context, &x);
    if (c == nullptr)
        return context != nullptr;
    if ((subOf(c) & 2) != 0) {
        // Stored through a signed type, so negative inputs keep their sign in the two bytes;
        // storeRaw goes through an unsigned conversion instead.
        const int16_t raw = static_cast<int16_t>(awm_sat_s32(clampRaw(x)));
        std::memcpy(&c->value, &raw, 2);
        return 1;
    }
    const uint8_t* rec = c->entry->record;
    const float kd = awm_rdf32(rec + 0x4C);
    const float ko = awm_rdf32(rec + 0x50);
    const float km = awm_rdf32(rec + 0x54);
    // With km = 100, ko = 500 and kd = 2, an input of 2500 gives 100 * 2000 / 2000 = 100. Neither
    // a channel adjustment nor limits from the record are applied.
    const float v = km * (x - ko) / (kd * 1000.0f);
    // A zero divisor with the input at its offset has no value: the output keeps its last one.
    if (std::isnan(v))
        return 1;
    const uint16_t dt = awm_rec_dtype(rec);
    if (dt == CHAN_FLOAT) {
        std::memcpy(&c->value, &v, 4);
    } else if (dt <= CHAN_UINT32) {
        // Both tables are indexed by the output type, so their order must match the numbering of
        // the types up to CHAN_UINT32. An infinite speed, from a zero divisor with a non-zero
        // numerator, ends at one of these bounds when the factor is not zero.
        static constexpr double LO[6] = {-128.0, 0.0, -32768.0, 0.0, -2147483648.0, 0.0};
        static constexpr double HI[6] = {127.0,   255.0,        32767.0,
                                         65535.0, 2147483648.0, 4294967296.0};
        double q = c->offset + static_cast<double>(c->factor) * v;
        if (q > HI[dt])
            q = HI[dt];
        if (q < LO[dt])
            q = LO[dt];
        awm_store_int(&c->value, dt, q);
    }
    return 1;
}

uint8_t awm_0x06_revolution_meas(void* context, uint32_t) {
    float x;
    awm_sensor_ctx_t* c = blockInput<"awm_0x06_revolution_meas", BadSubLog::request>(context, &x);
    if (c == nullptr)
        return context != nullptr;
    if ((subOf(c) & 2) != 0) {
        storeRaw(c, clampRaw(x));
        return 1;
    }
    const uint8_t* rec = c->entry->record;
    // The input divided by the float at 0x4C, with no adjustment or limits: 600 with a divisor of
    // 60 gives 10.
    const float v = x / awm_rdf32(rec + 0x4C);
    if (std::isnan(v))
        return 1;  // 0 / 0: no value, the output keeps its last one
    const uint16_t dt = awm_rec_dtype(rec);
    if (dt == CHAN_FLOAT)
        std::memcpy(&c->value, &v, 4);
    else if (dt <= CHAN_UINT32)
        awm_store_int(&c->value, dt, c->offset + static_cast<double>(c->factor) * v);
    return 1;
}

uint16_t lenVelocity() {
    return VELOCITY_LEN;
}
uint16_t lenRevolution() {
    return REVOLUTION_LEN;
}

// ---- shared operations -------------------------------------------------------------------------
uint16_t sensorLatency(void* context) {
    auto* c = static_cast<awm_sensor_ctx_t*>(context);
    if (c == nullptr)
        return 0;
    // A context has either a filter or a gateway cell. Direct board readings have neither and
    // report a latency of zero.
    if (c->filter != nullptr)
        return awm_man_AWM_getLatency(c->filter);
    if (c->entry != nullptr && c->entry->record != nullptr && hasGateway(c->entry->record))
        return awm_man_gw_get_latency(&c->cell);
    return 0;
}

uint8_t sensorShutdown(void* context) {
    auto* c = static_cast<awm_sensor_ctx_t*>(context);
    if (c == nullptr)
        return 0;
    // The gateway cell and the filter are both stopped before the delete, since the cell lies
    // inside the context and the gateway was given its address.
    if (c->entry != nullptr && c->entry->record != nullptr && hasGateway(c->entry->record))
        awm_man_stop_gw_meas(&c->cell);
    if (c->filter != nullptr)
        awm_man_AWM_shutdownMeasure(c->filter);
    delete c;
    return 1;
}

// Offset adjustments: the adjusted channel shows the target T for the raw input r.
uint8_t awm_0x01_sens_offs_adjustment(vc_data_t* e, uint16_t vc, float r, uint16_t command) {
    // Command 1 is the only one these offset adjustments know; others are refused before anything
    // is changed.
    if (command != 1)
        return 0;
    awm_adj_data_t* adj = adjOf(vc);
    if (adj == nullptr) {
        SYSLOGX_FLOOD(LOG_ERR_P, "awm_0x01_sens_offs_adjustment: adjData NULL");
        return 0;
    }
    const uint8_t* rec = e->record;
    // The offset is meant for a board input; a channel fed by the gateway keeps the offset it has.
    if (hasGateway(rec)) {
        SYSLOGX_FLOOD(LOG_ERR_P,
                      "awm_0x01_sens_offs_adjustment: tried offset adjustment on TypII-AWM");
        return 0;
    }
    // The same formula as the measurement, without the old offset, so repeated adjustments replace
    // the offset and do not add up. With o = 500, g = 20, r = 700 and a target of 12, the sensor
    // value is 10 and the offset becomes 2; the next run at 700 gives 10 + 2 = 12.
    adj->offset = awm_rec_adjtarget(rec) - (r - awm_rdf32(rec + 0x4C)) / awm_rdf32(rec + 0x50);
    SYSLOGX_FLOOD(LOG_INFO_P, "awm_0x01_sens_offs_adjustment: offset adjustment value: %f",
                  static_cast<double>(adj->offset));
    return 1;
}

uint8_t curveAdjust(vc_data_t* e, uint16_t vc, float r, uint16_t command, bool frequ) {
    if (command != 1)
        return 0;
    awm_adj_data_t* adj = adjOf(vc);
    if (adj == nullptr) {
        SYSLOGX_FLOOD(LOG_ERR_P, frequ ? "awm_0x12_curve_adjustment: adjData NULL"
                                       : "awm_0x02_curve_adjustment: adjData NULL");
        return 0;
    }
    const uint8_t* rec = e->record;
    // The frequency curve needs no such test, as hasGateway is false for its type.
    if (!frequ && hasGateway(rec)) {
        SYSLOGX_FLOOD(LOG_ERR_P, "awm_0x02_curve_adjustment: tried offset adjustment on TypII-AWM");
        return 0;
    }
    float xs[CURVE_MAX], ys[CURVE_MAX];
    uint32_t n;
    readCurve(rec, xs, ys, &n);
    float y;
    // Must be the lookup curveMeas uses, or the adjusted channel would miss its target at r. The
    // old offset is left out, so the new one replaces it.
    awm_0x02_lookup(&y, ys, r, xs, n - 1);
    adj->offset = awm_rec_adjtarget(rec) - y;
    SYSLOGX_FLOOD(LOG_INFO_P,
                  frequ ? "awm_0x12_curve_adjustment: offset adjustment value: %f"
                        : "awm_0x02_curve_adjustment: offset adjustment value: %f",
                  static_cast<double>(adj->offset));
    return 1;
}

uint8_t awm_0x02_curve_adjustment(vc_data_t* e, uint16_t vc, float r, uint16_t command) {
    return curveAdjust(e, vc, r, command, false);
}
uint8_t awm_0x12_curve_adjustment(vc_data_t* e, uint16_t vc, float r, uint16_t command) {
    return curveAdjust(e, vc, r, command, true);
}

uint8_t awm_0x03_mpx_adjustment(vc_data_t* e, uint16_t vc, float r, uint16_t command) {
    // Needed for each command, since all of them write to the adjustment data.
    awm_adj_data_t* adj = adjOf(vc);
    if (adj == nullptr) {
        SYSLOGX_FLOOD(LOG_ERR_P, "awm_0x03_mpx_adjustment: adjData NULL");
        return 0;
    }
    if (command == 1) {
        // The y-values as the calibration tool has them online.
        const uint8_t* work = e->record + seramActiveOffset.load(std::memory_order_relaxed);
        float ys[MPX_MAX];
        std::memcpy(ys, work + 0x50, sizeof ys);
        float y;
        // Only the y-values come from the shifted working copy; the point count and the target are
        // taken from the record itself.
        awm_0x03_lookup(&y, ys, r, adj->setpoint, mpxPoints(e->record) - 1);
        adj->offset = awm_rec_adjtarget(e->record) - y;
        SYSLOGX_FLOOD(LOG_INFO_P, "awm_0x03_mpx_adjustment: offset adjustment value: %f",
                      static_cast<double>(adj->offset));
    } else if (command >= 0x11 && command <= 0x16) {
        // Commands 0x11 to 0x16 capture r as setpoint 1 to 6, stored at index 0 to 5: 0x13 gives k
        // = 3 and fills setpoint[2].
        const int k = command - 0x10;
        adj->setpoint[k - 1] = r;
        SYSLOGX_FLOOD(LOG_INFO_P, "awm_0x03_mpx_adjustment: SETPOINT%d adjustment value: %f", k,
                      static_cast<double>(r));
        // Moving a setpoint changes the curve under the old offset, so the offset is dropped and
        // command 1 has to be given again after the setpoints.
        adj->offset = 0.0f;
    } else {
        // Other commands clear the offset, keep the setpoints and still report success, unlike the
        // adjustments of the other blocks.
        adj->offset = 0.0f;
    }
    return 1;
}

// Nothing to free: these blocks have no instance, as their ini functions return null.
uint8_t sensorDone(void*) {
    return 1;
}
void* noInstance(const uint8_t*, uint16_t, uint32_t*) {
    return nullptr;
}
uint16_t lenSensOffs() {
    return SENS_OFFS_LEN;
}
uint16_t lenCurve() {
    return CURVE_LEN;
}
uint16_t lenFrequ() {
    return FREQU_LEN;
}
uint16_t lenMpx() {
    return MPX_LEN;
}

// Bisection of a curve of last index n: the indices around x, [0, 0] below xs[0] and
// [top, n] from xs[top] on (`top` is the last point the ends are looked for at).
void bisect(uint32_t* lower, uint32_t* upper, float x, const float* xs, uint32_t n, uint32_t top) {
    uint32_t lo = 0, up = n;
    // An x equal to the first point counts as below the curve and gives [0, 0]; the lookups still
    // return ys[0] for it, as the distance is zero.
    if (x <= xs[0]) {
        up = 0;
    } else if (x >= xs[top]) {
        // The upper index stays at n, so the result is [n, n] when top equals n. The lookups
        // recognise the upper end by this.
        lo = top;
    } else {
        // Keeps xs[lo] <= x < xs[up] for rising points until the two are neighbours. With points
        // 0, 10, 20, 30 and x = 12, mid = 1 moves lo to 1, then mid = 2 moves up to 2, giving [1,
        // 2].
        while (up - lo >= 2) {
            const uint32_t mid = (lo + up) / 2;
            if (x < xs[mid])
                up = mid;
            else
                lo = mid;
        }
    }
    *lower = lo;
    *upper = up;
}

}  // namespace

// The end test looks no further than index 15, the last of the 16 points a curve record can hold.
void awm_0x02_binarysearch(uint32_t* lower, uint32_t* upper, float x, const float* xs, uint32_t n) {
    bisect(lower, upper, x, xs, n, n < 15 ? n : 15);
}

// Linear interpolation between the two points around x. Outside the curve, the slope of the first
// or last segment is carried on, so the result is not held at the end points.
void awm_0x02_lookup(float* y, const float* ys, float x, const float* xs, uint32_t n) {
    uint32_t lo, up;
    awm_0x02_binarysearch(&lo, &up, x, xs, n);
    float s;
    // Must come first: with a single point, the branches below would read a second one that is not
    // there.
    if (n == 0) {
        s = 0.0f;
    } else if (xs[up] > xs[lo]) {
        s = (ys[up] - ys[lo]) / (xs[up] - xs[lo]);
    } else if (up == 0) {
        // Below the first point: with points (10, 100) and (20, 200), x = 5 has slope 10 and gives
        // 100 + 10 * (5 - 10) = 50.
        s = (ys[1] - ys[0]) / (xs[1] - xs[0]);
    } else if (lo == n) {
        s = (ys[n] - ys[n - 1]) / (xs[n] - xs[n - 1]);
    } else {
        // Reached when two neighbouring points inside the curve do not rise in x; the result is
        // then the y-value of the lower one.
        SYSLOGX_FLOOD(LOG_ERR_P, "awm_0x02_lookup() invalid code path");
        s = 0.0f;
    }
    *y = ys[lo] + s * (x - xs[lo]);
}

void awm_0x03_binarysearch(uint32_t* lower, uint32_t* upper, float x, const float* xs, uint32_t n) {
    bisect(lower, upper, x, xs, n, n);
}

// Extends the end segments as awm_0x02_lookup does, but works with the fraction of a segment and
// accepts segments of zero width, which captured setpoints can produce.
void awm_0x03_lookup(float* y, const float* ys, float x, const float* xs, uint32_t n) {
    uint32_t lo, up;
    awm_0x03_binarysearch(&lo, &up, x, xs, n);
    // Stands as the result when none of the branches applies, as for a single point or two inner
    // setpoints that coincide.
    float r = ys[lo];
    // A segment of zero width (captured setpoints that coincide) is taken as flat.
    if (xs[up] > xs[lo]) {
        const float t = (x - xs[lo]) / (xs[up] - xs[lo]);
        if (t != 0.0f)
            r = ys[lo] + t * (ys[up] - ys[lo]);
    } else if (up == 0 && n >= 1) {
        // Here t counts segment widths below the first point, hence the minus sign: with (10, 100)
        // and (20, 200), x = 5 gives t = 0.5 and 100 - 0.5 * 100 = 50.
        const float w = xs[1] - xs[0];
        const float t = w != 0.0f ? (xs[0] - x) / w : 0.0f;
        r = ys[0];
        if (t != 0.0f)
            r = ys[0] - t * (ys[1] - ys[0]);
    } else if (lo == n && n >= 1) {
        // Above the last point t counts widths beyond it: with the same two points, x = 25 gives t
        // = 0.5 and 200 + 50 = 250.
        const float w = xs[n] - xs[n - 1];
        const float t = w != 0.0f ? (x - xs[n]) / w : 0.0f;
        r = ys[n];
        if (t != 0.0f)
            r = ys[n] + t * (ys[n] - ys[n - 1]);
    }
    *y = r;
}

// Operations table of the block. Members not named, such as cyclicCall, are null, since the work
// is done in meas when a value is asked for.
const awm_entry_t entry_0x01_sens_offs = {
    .ini = noInstance,
    .getCfgLen = lenSensOffs,
    .setupmeas = setup,
    .meas = awm_0x01_sens_offs_meas,
    .getLatency = sensorLatency,
    .shutdownMeasure = sensorShutdown,
    .adjustment = awm_0x01_sens_offs_adjustment,
    .shutdown = sensorDone,
    .get_raw = awm_man_adc_get_raw,
};
const awm_entry_t entry_0x02_curve = {
    .ini = noInstance,
    .getCfgLen = lenCurve,
    .setupmeas = setup,
    .meas = awm_0x02_curve_meas,
    .getLatency = sensorLatency,
    .shutdownMeasure = sensorShutdown,
    .adjustment = awm_0x02_curve_adjustment,
    .shutdown = sensorDone,
    .get_raw = awm_man_adc_get_raw,
};
// Takes its raw value from awm_man_rev_get_raw, where the other tables that name a raw source use
// the ADC one.
const awm_entry_t entry_0x12_frequ = {
    .ini = noInstance,
    .getCfgLen = lenFrequ,
    .setupmeas = setup,
    .meas = awm_0x12_curve_meas,
    .getLatency = sensorLatency,
    .shutdownMeasure = sensorShutdown,
    .adjustment = awm_0x12_curve_adjustment,
    .shutdown = sensorDone,
    .get_raw = awm_man_rev_get_raw,
};
const awm_entry_t entry_0x03_mpx = {
    .ini = awm_0x03_mpx_ini,
    .getCfgLen = lenMpx,
    .setupmeas = setup,
    .meas = awm_0x03_mpx_meas,
    .getLatency = sensorLatency,
    .shutdownMeasure = sensorShutdown,
    .adjustment = awm_0x03_mpx_adjustment,
    .shutdown = sensorDone,
    .get_raw = awm_man_adc_get_raw,
};
// Names neither an adjustment nor a raw source, so both are null here and in the revolution table.
const awm_entry_t entry_0x05_velocity = {
    .ini = noInstance,
    .getCfgLen = lenVelocity,
    .setupmeas = setup,
    .meas = awm_0x05_velocity_meas,
    .getLatency = sensorLatency,
    .shutdownMeasure = sensorShutdown,
    .shutdown = sensorDone,
};
const awm_entry_t entry_0x06_revolution = {
    .ini = noInstance,
    .getCfgLen = lenRevolution,
    .setupmeas = setup,
    .meas = awm_0x06_revolution_meas,
    .getLatency = sensorLatency,
    .shutdownMeasure = sensorShutdown,
    .shutdown = sensorDone,
};
