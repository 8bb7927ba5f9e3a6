// Shift-light and LED block (0x0B): the colour of each LED of one group of the LED array from
// 32 condition layers and a shift-light ladder, every 10 ms, scaled with the display brightness.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "compute/awm_blocks.h"
#include "compute/awm_blocks_test_seams.h"
#include "frame/syslogx.h"
#include "inputs/led.h"

namespace {

// Builds the colours of one LED group in each cycle by painting layers over one another. The
// set-up unpacks the maps, subscribes the condition, engine speed and gear inputs and fills the
// colour table. The cyclic call first derives the shift-light layer from engine speed and gear,
// then paints the conditions from number 32 down to 1 with the shift layer inserted at its slot,
// applies forced colours, and sends the brightness-scaled result to the LED array. The colour
// table, the overwrite values and the missed-cycle counters are file-wide and not part of an
// instance.
constexpr uint16_t LED_LEN = 1968;
constexpr uint32_t CONDS = 32;
constexpr uint32_t LEDS = 10;
// As a map or pattern colour it leaves whatever the layers below have painted. Colour 0 is
// different: it paints the LED dark.
constexpr uint8_t TRANSPARENT = 15;

// Record body.
constexpr uint32_t OFS_COND_ADR = 0x028;
// The coefficients are stored by column: coefficient j of condition k is at 0xA8 + 0x80 * j + 4 *
// k, so j = 2 and k = 5 gives 0x1BC.
constexpr uint32_t OFS_COND_COEF = 0x0A8;  // six columns of 32 f32
constexpr uint32_t OFS_COND_TYPE = 0x3A8;
constexpr uint32_t OFS_RPM = 0x3E8;
constexpr uint32_t OFS_GEAR = 0x40C;
constexpr uint32_t OFS_COLOURS = 0x430;
constexpr uint32_t OFS_MAPS = 0x468;
constexpr uint32_t MAPS_LEN = 320;
constexpr uint32_t OFS_BLINK = 0x5A8;
constexpr uint32_t OFS_HYST = 0x5C8;
constexpr uint32_t OFS_THRESH = 0x5CC;
constexpr uint32_t OFS_PATTERN = 0x734;
constexpr uint32_t OFS_GEARS = 0x798;
constexpr uint32_t OFS_BRIGHT = 0x7A0;
constexpr uint32_t OFS_SLOT = 0x7A6;
constexpr uint32_t OFS_POS = 0x7A7;
constexpr uint32_t OFS_SHIFTFLAG = 0x7A8;
constexpr uint32_t OFS_COUNT = 0x7A9;

struct awm_led_inst_t {
    const uint8_t* record;
    uint8_t maps[CONDS][LEDS];
    uint32_t cycle;
    awm_input_ref_t condRef[CONDS];
    awm_input_cell_t cond[CONDS];
    awm_input_ref_t rpmRef, gearRef;
    awm_input_cell_t rpm, gear;
    float rpmConv;
    uint8_t mode;  // 0 no shift lights, 1 engine speed, 2 engine speed and gear
    // Threshold row and ladder step kept from the last cycle, which the hysteresis needs. Row 0
    // applies until a gear has matched; step 10 means no shift light.
    uint8_t g, s;
    uint8_t count;  // LEDs of the group, at most LEDS
    // Published values, 4 bytes readable each.
    uint32_t top;
    uint32_t onMask;
    uint32_t presence;
    uint32_t colour[LEDS];
    uint32_t shiftMask;
};

// Colour words in the form 0xRRGGBB00, indexed by colour numbers 0 to 14.
uint32_t color_table[15];
// Written by awm_0x0B_led_overwrite on any task, read by the cyclic call.
std::atomic<uint16_t> led_overwrite_mask[3];
std::atomic<uint32_t> led_overwrite_color[3];
// Cycles in which a condition that once had a value was invalid; reported and cleared when it
// becomes valid again.
uint32_t awm_0x0B_cond_tout_cnt[CONDS];
std::atomic<uint8_t> awm_0x0B_init{0};
AwmLedPeers g_peers;

const char* positionName(uint8_t p) {
    switch (p) {
        case 0:
            return "POS_INVALID";
        case 1:
            return "POS_TOP";
        case 2:
            return "POS_LEFT";
        case 3:
            return "POS_RIGHT";
        default:
            return "UNKNOWN";
    }
}

// One row of ten floats per gear row, with steps counted from 1: g = 2 and step = 3 gives 0x5CC +
// 80 + 8 = 0x624. A step of 0 or 11 would read outside the row.
float threshold(const uint8_t* rec, uint32_t g, uint32_t step) {
    return awm_rdf32(rec + OFS_THRESH + 40 * g + 4 * (step - 1));
}

void* awm_0x0B_led_ini(const uint8_t* rec, uint16_t vc, uint32_t* raster) {
    // Only the first start after a reset clears the overwrites, so starting a further LED block
    // keeps those already requested.
    if (awm_0x0B_init.load() == 0) {
        for (int p = 0; p < 3; ++p) {
            led_overwrite_mask[p].store(0);
            led_overwrite_color[p].store(0);
        }
        awm_0x0B_init.store(1);
    }
    auto* c = new (std::nothrow) awm_led_inst_t{};
    if (c == nullptr)
        return nullptr;
    c->record = rec;
    const uint8_t pos = rec[OFS_POS];
    uint8_t n = rec[OFS_COUNT];
    SYSLOGX_FLOOD(LOG_DEBUG_P, " LED module conf found pos '%s'(%d), shiftled '%s', led# %d ",
                  positionName(pos), pos, rec[OFS_SHIFTFLAG] != 0 ? "TRUE" : "FALSE", n);
    // The layout has ten map bytes per condition and ten pattern rows: more LEDs would read
    // past the maps and write past the rows.
    if (n > LEDS) {
        SYSLOGX_FLOOD(LOG_ERR_P, "awm_0x0B_led_ini: VC %u LED count %u limited to %u", vc, n, LEDS);
        n = LEDS;
    }
    c->count = n;
    // The record packs the maps n bytes apart, while the instance uses rows of ten: with n = 8 the
    // map of index 3 starts at 0x468 + 24. The limited n has to be used for both the stride and
    // the length.
    for (uint32_t k = 0; k < CONDS; ++k)
        std::memcpy(c->maps[k], rec + OFS_MAPS + n * k, n);
    static_assert(CONDS * LEDS <= MAPS_LEN);
    for (uint32_t k = 0; k < CONDS; ++k) {
        awm_input_ref_t& r = c->condRef[k];
        r.address = awm_rd32(rec + OFS_COND_ADR + 4 * k);
        for (int j = 0; j < 6; ++j)
            r.coef[j] = awm_rdf32(rec + OFS_COND_COEF + 0x80 * j + 4 * k);
        r.dtype = awm_rd16(rec + OFS_COND_TYPE + 2 * k);
        // NaN marks a condition that has never delivered a value. It has to be stored before the
        // subscription, which may overwrite it.
        c->cond[k].value.store(NAN);
        if (r.address != 0)
            awm_man_setup_gw_meas(&r, &c->cond[k], 3);
    }
    awm_read_input_ref(rec + OFS_RPM, &c->rpmRef);
    awm_read_input_ref(rec + OFS_GEAR, &c->gearRef);
    c->rpm.value.store(NAN);
    c->mode = 0;
    if (c->rpmRef.address != 0) {
        c->mode = 1;
        awm_man_setup_gw_meas(&c->rpmRef, &c->rpm, 3);
        c->gear.value.store(NAN);
        // The gear is subscribed only together with an engine speed, and the shutdown relies on
        // the same nesting.
        if (c->gearRef.address != 0) {
            c->mode = 2;
            awm_man_setup_gw_meas(&c->gearRef, &c->gear, 3);
        }
    }
    // Colour 0 is always off. The record's colours 1 to 14 are 24-bit values moved up by one byte:
    // 0x00FF8000 becomes 0xFF800000.
    color_table[0] = 0;
    for (uint32_t k = 1; k <= 14; ++k)
        color_table[k] = awm_rd32(rec + OFS_COLOURS + 4 * (k - 1)) << 8;
    *raster = 3;
    return c;
}

uint16_t awm_0x0B_led_getCfgLen() {
    return LED_LEN;
}

bool cellValid(const awm_input_cell_t& c) {
    return c.valid.load(std::memory_order_relaxed) == 1;
}

// The LEDs of the group; the set-up keeps the count within LEDS, and every loop over the LED
// arrays says so to the compiler too.
uint32_t ledsOf(const awm_led_inst_t* c) {
    return c->count < LEDS ? c->count : LEDS;
}

// Fills out with the shift-light colours and returns the slot at which the layer belongs, counted
// from 1. It returns 0 and leaves out untouched when no engine speed is configured, so the caller
// has to preset the array.
uint8_t awm_0x0B_led_get_shiftlights(awm_led_inst_t* c, uint8_t out[LEDS]) {
    const uint8_t* rec = c->record;
    if (c->mode != 1 && c->mode != 2)
        return 0;
    uint8_t g = c->g;
    if (c->mode == 2 && c->gearRef.address != 0 && cellValid(c->gear)) {
        const float gv = c->gear.value.load(std::memory_order_relaxed);
        const uint8_t v = static_cast<uint8_t>(awm_sat_u32(std::trunc(gv)));
        // The gear list ends at its first 0. A match at index k selects threshold row k + 1; a
        // gear that is not listed keeps the previous row.
        for (uint32_t k = 0; k < 8 && rec[OFS_GEARS + k] != 0; ++k) {
            if (rec[OFS_GEARS + k] == v) {
                g = static_cast<uint8_t>(k + 1);
                break;
            }
        }
    }
    // An invalid engine speed counts as 0, which lets the ladder fall back instead of freezing on
    // the last pattern.
    float n = 0.0f;
    if (c->rpmRef.address != 0 && cellValid(c->rpm)) {
        n = static_cast<float>(
            awm_rational(c->rpmRef.coef, c->rpm.value.load(std::memory_order_relaxed)));
        c->rpmConv = n;
    }
    uint8_t s = c->s;
    // A new threshold row makes the old step meaningless, so the ladder is walked again from the
    // bottom.
    if (g != c->g)
        s = 10;
    const float H = awm_rdf32(rec + OFS_HYST);
    // A lower step means a higher engine speed. Rising needs only n above the threshold, falling
    // needs n below it by more than H. With 5000 for step 10, 5500 for step 9 and H = 100, a speed
    // of 5200 moves from 10 to 9; at 4950 it stays there and at 4890 it returns to 10.
    while (s > 0 && n > threshold(rec, g, s))
        --s;
    while (s < 9 && n < threshold(rec, g, s + 1) - H)
        ++s;
    if (s == 9 && n < threshold(rec, g, 10) - H)
        s = 10;
    // A threshold of 0 marks an unused step, which shows nothing. The test for 10 has to come
    // first, since step 11 does not exist.
    const bool none = s == 10 || threshold(rec, g, s + 1) == 0.0f;
    uint32_t mask = 0;
    for (uint32_t i = 0; i < ledsOf(c); ++i) {
        // The pattern has one row of ten step bytes per LED: LED 3 at step 2 reads 0x734 + 32.
        out[i] = none ? TRANSPARENT : (rec[OFS_PATTERN + 10 * i + s] & 0x0F);
        if (out[i] != 0 && out[i] != TRANSPARENT)
            mask |= 1u << i;
    }
    c->shiftMask = mask;
    c->g = g;
    c->s = s;
    return static_cast<uint8_t>(rec[OFS_SLOT] + 1);
}

void awm_0x0B_led_adjust_brightness(const uint8_t* rec, uint32_t word, float* r, float* g,
                                    float* b) {
    const uint8_t level = g_peers.display_brightness != nullptr ? g_peers.display_brightness() : 0;
    // Levels 0 and 1 both use the first brightness entry, and levels of 6 and above use the sixth.
    uint32_t index = level == 0 ? 0 : level - 1u;
    if (index > 5)
        index = 5;
    float p = rec[OFS_BRIGHT + index];
    // At least 1 percent is kept, so a zero in the record does not black out the LEDs. In the
    // plain scaling, 255 at 40 percent gives 102.
    p = p < 1.0f ? 1.0f : (p > 100.0f ? 100.0f : p);
    const float R = static_cast<float>((word >> 24) & 0xFF);
    const float G = static_cast<float>((word >> 16) & 0xFF);
    const float B = static_cast<float>((word >> 8) & 0xFF);
    // Without the display's curves the percentage applies as it stands.
    const auto scale = [p](float (*f)(float, float), float v) {
        return f != nullptr ? f(v, p) : v * p * 0.01f;
    };
    *r = scale(g_peers.display_brightness_led_red, R);
    *g = scale(g_peers.display_brightness_led_green, G);
    *b = scale(g_peers.display_brightness_led_blue, B);
}

void applyMap(awm_led_inst_t* c, uint32_t k, uint8_t colours[LEDS]) {
    uint8_t mode = c->record[OFS_BLINK + k];
    if (mode > 2) {
        SYSLOGX_FLOOD(LOG_ERR_P, "awm_0x0B_led_setLED: unknown mode, using solid");
        mode = 0;
    }
    bool high = false;
    // Mode 1 changes phase every 40 cycles and mode 2 every 20, which is 400 ms and 200 ms at 10
    // ms per cycle.
    if (mode == 1)
        high = c->cycle % 80 >= 40;
    else if (mode == 2)
        high = c->cycle % 40 >= 20;
    for (uint32_t i = 0; i < ledsOf(c); ++i) {
        const uint8_t b = c->maps[k][i];
        // The low nibble is the colour of the first phase and the high nibble that of the second.
        // A map byte of 0xF3 shows colour 3, then lets the lower layers through.
        const uint8_t nib = high ? (b >> 4) : (b & 0x0F);
        if (nib != TRANSPARENT)
            colours[i] = nib;
    }
}

void awm_0x0B_led_setLED(awm_led_inst_t* c, const uint8_t shift[LEDS], uint8_t slot) {
    const uint8_t* rec = c->record;
    uint8_t colours[LEDS] = {};
    uint32_t top = 0;
    // 32 entries of " %u:%X" with a 10-digit count each.
    char debug[CONDS * 16 + 1];
    size_t len = 0;
    debug[0] = '\0';
    // Painting runs from condition 32 down to 1, so the lowest active number ends on top and is
    // the one left in top.
    for (uint32_t cn = CONDS; cn >= 1; --cn) {
        const uint32_t k = cn - 1;
        const awm_input_cell_t& cell = c->cond[k];
        const float v = cell.value.load(std::memory_order_relaxed);
        if (std::isnan(v)) {
        } else if (!cellValid(cell)) {
            if (awm_0x0B_cond_tout_cnt[k] != 0xFFFFFFFFu)
                ++awm_0x0B_cond_tout_cnt[k];
        } else {
            if (awm_0x0B_cond_tout_cnt[k] != 0) {
                const uint32_t shown = slot != 0 && slot <= cn ? cn + 1 : cn;
                // An entry takes at most 12 characters, such as " 33:FFFFFFFF", so len stays
                // within the buffer. From the slot upwards the conditions are shown one higher,
                // because the shift layer takes that number.
                const int w = std::snprintf(debug + len, sizeof debug - len, " %u:%X", shown,
                                            awm_0x0B_cond_tout_cnt[k]);
                if (w > 0)
                    len += static_cast<size_t>(w);
                awm_0x0B_cond_tout_cnt[k] = 0;
            }
            if (awm_sat_u32(v) != 0) {
                top = cn;
                applyMap(c, k, colours);
            }
        }
        // The shift layer goes on after the condition with the slot's number: with slot 5 it
        // covers conditions 5 to 32 and is covered by 1 to 4.
        if (slot != 0 && slot == cn) {
            top = slot;  // the record's slot byte + 1
            for (uint32_t i = 0; i < ledsOf(c); ++i) {
                if (shift[i] != TRANSPARENT)
                    colours[i] = shift[i];
            }
        }
    }
    if (len > 0) {
        SYSLOGX_FLOOD(LOG_DEBUG_P, "awm_0x0B_led_setLED: cond:hexcnt %s ", debug);
        if (len > 166)
            SYSLOGX_FLOOD(LOG_DEBUG_P, " %s", debug + 166);
    }
    const uint8_t pos = rec[OFS_POS];
    // Only positions 1 to 3 have overwrite entries; any other value would index outside the
    // arrays.
    const bool forcible = pos >= 1 && pos <= 3;
    const uint16_t forced = forcible ? led_overwrite_mask[pos - 1].load() : 0;
    const uint32_t forcedColour = forcible ? led_overwrite_color[pos - 1].load() : 0;
    uint32_t words[LEDS] = {};
    uint32_t on = 0, presence = 0;
    for (uint32_t i = 0; i < ledsOf(c); ++i) {
        uint32_t word;
        bool lit;
        // A forced LED ignores all layers. A forced colour of 0 keeps it dark; any other is
        // published as colour number 14, whatever its actual word.
        if ((forced >> i) & 1) {
            word = forcedColour;
            lit = word != 0;
            c->colour[i] = lit ? 14 : 0;
        } else {
            word = color_table[colours[i] < 15 ? colours[i] : 0];
            lit = colours[i] != 0;
            c->colour[i] = colours[i];
        }
        words[i] = word;
        if (lit)
            on |= 1u << i;
        // Three bits per LED tell which of red, green and blue are used: LED 1 with 0xFF8000 sets
        // bits 5 and 4, which is 0x30. They are taken before the brightness scaling.
        const uint32_t rgb = word >> 8;
        if ((rgb & 0xFF0000) != 0)
            presence |= 1u << (3 * i + 2);
        if ((rgb & 0x00FF00) != 0)
            presence |= 1u << (3 * i + 1);
        if ((rgb & 0x0000FF) != 0)
            presence |= 1u << (3 * i);
    }
    c->onMask = on;
    c->presence = presence;
    c->top = top;
    for (uint32_t i = 0; i < ledsOf(c); ++i) {
        float r, g, b;
        awm_0x0B_led_adjust_brightness(rec, words[i], &r, &g, &b);
        ledArray_set_single(pos, static_cast<uint8_t>(i), r, g, b);
    }
}

uint8_t awm_0x0B_led_cyclicCall(void* instance, uint32_t) {
    auto* c = static_cast<awm_led_inst_t*>(instance);
    if (c == nullptr || c->record == nullptr)
        return 0;
    uint8_t shift[LEDS];
    // The shift layer starts transparent because the shift-light call leaves it unwritten when
    // there is no engine speed.
    std::memset(shift, TRANSPARENT, sizeof shift);
    const uint8_t slot = awm_0x0B_led_get_shiftlights(c, shift);
    awm_0x0B_led_setLED(c, shift, slot);
    ++c->cycle;
    return 1;
}

void* awm_0x0B_led_setupmeas(uint32_t channel, uint16_t, void** value) {
    *value = &error_toggle;
    return awm_instance_sub_setup<awm_led_inst_t>(
        channel, value, "awm_0x0B_led_setupmeas",
        [](awm_led_inst_t& c, uint32_t sub) -> std::optional<void*> {
            if (sub == 1)
                return &c.top;
            if (sub == 2)
                return &c.onMask;
            if (sub == 3)
                return &c.presence;
            // Sub-channels 4 to 13 are the ten LED colours; 14 to 23 do not exist and are refused.
            if (sub >= 4 && sub <= 13)
                return &c.colour[sub - 4];
            if (sub == 24)
                return &c.shiftMask;
            return std::nullopt;
        });
}

uint8_t awm_0x0B_led_shutdown(void* instance) {
    auto* c = static_cast<awm_led_inst_t*>(instance);
    if (c == nullptr)
        return 0;
    for (uint32_t k = 0; k < CONDS; ++k) {
        if (c->condRef[k].address != 0)
            awm_man_stop_gw_meas(&c->cond[k]);
    }
    if (c->rpmRef.address != 0) {
        awm_man_stop_gw_meas(&c->rpm);
        if (c->gearRef.address != 0)
            awm_man_stop_gw_meas(&c->gear);
    }
    delete c;
    return 1;
}

// Forgets that an LED block started and the conditions' missed cycles: until the next LED block
// starts, an overwrite sets the LEDs at once again.
void awm_0x0B_led_reset() {
    awm_0x0B_init.store(0);
    std::memset(awm_0x0B_cond_tout_cnt, 0, sizeof awm_0x0B_cond_tout_cnt);
}

}  // namespace

// Forces the LEDs in the mask to one colour at each position whose bit is set: positions = 5 means
// positions 1 and 3. A running block picks the values up in its next cycle, and a mask of 0
// releases the LEDs again.
extern "C" void awm_0x0B_led_overwrite(uint8_t positions, uint16_t leds, uint32_t colour) {
    for (uint8_t p = 1; p <= 3; ++p) {
        if (((positions >> (p - 1)) & 1) == 0)
            continue;
        led_overwrite_mask[p - 1].store(leds);
        led_overwrite_color[p - 1].store(colour);
        // Before any block has started no cyclic call would show the change, so the array is
        // written directly: without brightness scaling, and with the LEDs outside the mask
        // switched off.
        if (awm_0x0B_init.load() == 0) {
            for (uint8_t i = 0; i < LEDS; ++i) {
                const bool in = ((leds >> i) & 1) != 0;
                ledArray_set_single(p, i, in ? static_cast<float>((colour >> 24) & 0xFF) : 0.0f,
                                    in ? static_cast<float>((colour >> 16) & 0xFF) : 0.0f,
                                    in ? static_cast<float>((colour >> 8) & 0xFF) : 0.0f);
            }
        }
    }
}

// The struct is copied, so the caller need not keep it, but the functions it points to must stay
// callable. A null pointer in it selects the built-in fallback.
void awm_0x0B_led_setPeers(const AwmLedPeers& peers) {
    g_peers = peers;
}

const AwmLedPeers& awm_0x0B_led_peers() {
    return g_peers;
}

const awm_entry_t entry_0x0B_led = {
    .ini = awm_0x0B_led_ini,
    .getCfgLen = awm_0x0B_led_getCfgLen,
    .cyclicCall = awm_0x0B_led_cyclicCall,
    .setupmeas = awm_0x0B_led_setupmeas,
    .meas = awm_meas_nothing,
    .getLatency = awm_latency_none,
    .shutdownMeasure = awm_release_none,
    .shutdown = awm_0x0B_led_shutdown,
    .reset = awm_0x0B_led_reset,
};
