// Low-pass filter chains of board inputs: one decimating cascade per channel and raster, shared
// by every measurement that needs it (link count), each stage reporting its latency.
#include <cstring>
#include <new>

#include "compute/awm_blocks.h"
#include "compute/blocks/awm_fir_coeffs_internal.h"
#include "frame/syslogx.h"

namespace {

// Runs FIR low-pass stages that feed one another through ring buffers. awm_fir_filter_setupmeas
// keeps a context per channel and raster in fir_filter_llist, starts the stage it reads from
// through awm_man_AWM_start and gets that stage's awm_fir_out_t back. awm_fir_filter_meas then
// computes one value per call, from the board input or from the source's ring, and publishes it in
// its own awm_fir_out_t for the stages behind. Contexts are shared by link count: setting up or
// shutting down a stage also counts on its source, and the last shutdown unlists and frees the
// context.
constexpr uint16_t FIR_RING = 256;
// Only marks the channel of an unused list head. Whether a head is in use is decided by its prev
// pointer, not by this value.
constexpr uint32_t FIR_FREE_ID = 0x3FFFF;
// One list per raster. Setup accepts rasters 0 to 19, but only 0 to 9 have a row in STAGES; the
// others get a context without ring, source or latency.
constexpr uint16_t FIR_LISTS = 20;

// What a stage shows to its readers. It is embedded in the context, so its address stays valid
// exactly as long as the context does. A reader finds its samples by counting back from newest and
// keeps no read position of its own.
struct awm_fir_out_t {
    float value;
    float* ring;
    uint16_t len;
    uint16_t newest;
};

// source and src stand for the same upstream stage: source is the handle needed to shut it down,
// src is the output block read on every call. The filter is symmetric, so d coefficients describe
// 2 * d - 1 taps, and D is how far the centre tap lies behind the source's newest sample.
struct awm_fir_t {
    awm_meas_s* source;
    uint16_t raster;
    uint16_t board;
    uint32_t channel;
    uint16_t len;
    uint16_t warmup;
    uint16_t latency;
    uint16_t write;
    uint16_t srcRaster;
    uint16_t d;
    uint16_t D;
    float* ring;
    const float* coeffs;
    awm_fir_out_t out;
    awm_fir_out_t* src;
    uint16_t links;
};

// The first node of each list lives in the array itself and marks itself as used by letting prev
// point to itself; later nodes are allocated.
struct awm_fir_node_t {
    uint32_t channel;
    awm_fir_node_t* prev;
    awm_fir_node_t* next;
    awm_fir_t* ctx;
};

awm_fir_node_t fir_filter_llist[FIR_LISTS] = {};

// Stage parameters of a raster; per kind group G1..G4 where they differ.
struct stage_t {
    int16_t srcRaster;  // -1: samples the input
    uint8_t table;      // 0 none, 1 d28, 2 d24, 3 d58
    uint8_t g4table;
    uint16_t D[4];
    uint16_t latency[4];
};
// A source always has a lower raster than its reader, which ends the recursion in setup: raster 9
// reads 6, then 5, 3, 2 and 0. D must be at least d - 1, or the youngest tap would pass the newest
// sample, and D + d - 1 must stay below the ring length; the largest here is 60 + 57 = 117 of 256.
constexpr stage_t STAGES[10] = {
    {-1, 0, 0, {0, 0, 0, 0}, {21, 15, 0, 25}},     {0, 1, 1, {29, 29, 30, 29}, {25, 22, 15, 27}},
    {0, 3, 3, {59, 60, 60, 60}, {16, 15, 12, 17}}, {2, 1, 2, {28, 29, 30, 27}, {22, 22, 21, 22}},
    {3, 1, 1, {28, 28, 29, 30}, {25, 25, 25, 26}}, {3, 3, 3, {58, 58, 59, 58}, {16, 16, 16, 16}},
    {5, 2, 2, {24, 24, 24, 24}, {20, 20, 20, 20}}, {6, 0, 0, {0, 0, 0, 0}, {10, 10, 10, 10}},
    {6, 0, 0, {0, 0, 0, 0}, {4, 4, 4, 4}},         {6, 0, 0, {0, 0, 0, 0}, {2, 2, 2, 2}},
};

// Kind group 0..3 of a board channel, -1 when the filter cannot take it.
int kindGroup(uint16_t board) {
    switch (board >> 8) {
        case 0x01:
        case 0x06:
            return 0;
        case 0x02:
        case 0x07:
        case 0x08:
        case 0x09:
            return 1;
        case 0x05:
            return 2;
        case 0x0A:
            return 3;
        default:
            return -1;
    }
}

// Bits 0 to 7 and 18 to 23 do not count, so 0x05001200 and 0x05001234 share one filter.
bool sameChannel(uint32_t a, uint32_t b) {
    return ((a >> 8) & 0x3FF) == ((b >> 8) & 0x3FF) && (a >> 24) == (b >> 24);
}

bool headInUse(const awm_fir_node_t& h) {
    return h.prev != nullptr;
}

awm_fir_node_t* findNode(uint16_t r, uint32_t c) {
    awm_fir_node_t& head = fir_filter_llist[r];
    if (!headInUse(head))
        return nullptr;
    for (awm_fir_node_t* n = &head; n != nullptr; n = n->next) {
        if (n->ctx != nullptr && sameChannel(n->channel, c))
            return n;
    }
    return nullptr;
}

// Takes ctx's node out of list r; false (logged) when it is not found.
bool unlink(awm_fir_t* ctx, uint16_t r) {
    awm_fir_node_t& head = fir_filter_llist[r];
    if (!headInUse(head)) {
        SYSLOGX_FLOOD(LOG_ERR_P,
                      "awm_fir_filter_shutdownMeasure: unplausible  fir_filter_llist entry, raster "
                      "%d ",
                      r);
        return false;
    }
    awm_fir_node_t* n = &head;
    while (n != nullptr && n->ctx != ctx)
        n = n->next;
    if (n == nullptr) {
        SYSLOGX_FLOOD(LOG_ERR_P,
                      "awm_fir_filter_shutdownMeasure: search  fir_filter_llist entry failed, "
                      "raster %d ",
                      r);
        return false;
    }
    // A later node can simply be cut out, since its prev is a real neighbour.
    if (n != &head) {
        n->prev->next = n->next;
        if (n->next != nullptr)
            n->next->prev = n->prev;
        delete n;
    } else if (head.next != nullptr) {
        // The head cannot be deleted because it is part of the array. The second node's content
        // moves into it instead, and the node after that must point back to the head. head.prev is
        // left alone, so the list still counts as used.
        awm_fir_node_t* s = head.next;
        head.channel = s->channel;
        head.ctx = s->ctx;
        head.next = s->next;
        if (s->next != nullptr)
            s->next->prev = &head;
        delete s;
    } else {
        head.prev = nullptr;
        head.next = nullptr;
        head.ctx = nullptr;
        head.channel = FIR_FREE_ID;
    }
    return true;
}

void release(awm_fir_t* ctx) {
    delete[] ctx->ring;
    delete ctx;
}

const float* tableOf(uint8_t t, uint16_t* d) {
    switch (t) {
        case 1:
            *d = 28;
            return fir64d28_coeffs;
        case 2:
            *d = 24;
            return fir64d24_coeffs;
        case 3:
            *d = 58;
            return fir128d58_coeffs;
        default:
            *d = 0;
            return nullptr;
    }
}

}  // namespace

void awm_fir_filter_ini() {
    for (auto& h : fir_filter_llist)
        h = awm_fir_node_t{FIR_FREE_ID, nullptr, nullptr, nullptr};
}

void* awm_fir_filter_setupmeas(uint32_t c, uint16_t r, void** value) {
    if (r >= FIR_LISTS)
        return nullptr;
    if (awm_fir_node_t* n = findNode(r, c)) {
        awm_fir_t* ctx = n->ctx;
        // A listed context has at least one link, because the shutdown that reaches zero also
        // takes it off the list.
        if (n == &fir_filter_llist[r] && ctx->links == 0)
            SYSLOGX_FLOOD(LOG_ERR_P, "awm_fir_filter_setupmeas: link_counter error@raster %u", r);
        ++ctx->links;
        // The new link is passed down the whole cascade, because every later shutdown takes one
        // link from the source too. Without this, the first user to leave could end a source that
        // others still read.
        if (r != 0 && r < 10 &&
            awm_fir_filter_setupmeas(c, static_cast<uint16_t>(STAGES[r].srcRaster), nullptr) ==
                nullptr)
            SYSLOGX_FLOOD(LOG_ERR_P,
                          "awm_fir_filter_setupmeas: incremental link count increase failed, "
                          "raster %d ",
                          r);
        if (value != nullptr)
            *value = &ctx->out;
        return ctx;
    }
    auto* ctx = new (std::nothrow) awm_fir_t{};
    if (ctx == nullptr)
        return nullptr;
    awm_fir_node_t& head = fir_filter_llist[r];
    // If no node can be allocated the context still works, but findNode cannot see it, so a later
    // setup of the same channel and raster builds its own.
    bool listed = true;
    if (!headInUse(head)) {
        head.channel = c;
        head.ctx = ctx;
        head.prev = &head;
        head.next = nullptr;
    } else {
        awm_fir_node_t* last = &head;
        while (last->next != nullptr)
            last = last->next;
        auto* n = new (std::nothrow) awm_fir_node_t{c, last, nullptr, ctx};
        if (n == nullptr) {
            SYSLOGX_FLOOD(LOG_ERR_P, "awm_fir_filter_setupmeas: mem alloc failed@raster %u", r);
            listed = false;
        } else {
            last->next = n;
        }
    }
    ctx->raster = r;
    ctx->channel = c;
    ctx->links = 1;
    ctx->board = awm_man_get_adc_chan(static_cast<uint16_t>((c >> 8) & 0x3FF));
    const int g = kindGroup(ctx->board);
    bool ok = g >= 0;
    if (!ok) {
        SYSLOGX_FLOOD(LOG_ERR_P, "awm_fir_filter_setupmeas(): wrong input channel for fir filter!");
    } else if (r < 10) {
        const stage_t& s = STAGES[r];
        // Rasters 7 to 9 only repeat a value and need no ring; no row of STAGES names them as a
        // source.
        ctx->len = r <= 6 ? FIR_RING : 0;
        ctx->latency = s.latency[g];
        ctx->srcRaster = s.srcRaster < 0 ? 0 : static_cast<uint16_t>(s.srcRaster);
        ctx->coeffs = tableOf(g == 3 ? s.g4table : s.table, &ctx->d);
        ctx->D = s.D[g];
    }
    if (ok && ctx->len != 0) {
        ctx->ring = new (std::nothrow) float[ctx->len]();
        if (ctx->ring == nullptr) {
            SYSLOGX_FLOOD(LOG_ERR_P,
                          "awm_fir_filter_setupmeas: fifo alloc error, raster %u, len %u ", r,
                          ctx->len);
            ok = false;
        } else {
            ctx->out.ring = ctx->ring;
            ctx->out.len = ctx->len;
        }
    }
    // The source is started last, when nothing in this function can fail any more, so the error
    // path below has no source to shut down. src receives the address that the source's own setup
    // stores through value.
    if (ok && r != 0 && r < 10) {
        void* src = nullptr;
        ctx->source = awm_man_AWM_start(c, ctx->srcRaster, AWM_TYPE_FIR, &src);
        ctx->src = static_cast<awm_fir_out_t*>(src);
    }
    if (!ok) {
        if (listed)
            unlink(ctx, r);
        release(ctx);
        return nullptr;
    }
    if (value != nullptr)
        *value = &ctx->out;
    return ctx;
}

uint8_t awm_fir_filter_meas(void* context, uint32_t) {
    auto* f = static_cast<awm_fir_t*>(context);
    if (f == nullptr || f->raster >= 13)
        return 0;
    const uint16_t r = f->raster;
    if (r >= 10)
        return 1;
    if (r >= 7) {
        // These stages take the source's latest value unfiltered.
        f->out.value = f->src != nullptr ? f->src->value : 0.0f;
    } else {
        float v;
        if (r == 0) {
            v = awm_get_filt_channel(f->board);
        } else if (f->src == nullptr || f->src->ring == nullptr || f->src->len == 0) {
            v = 0.0f;
        } else {
            const uint32_t L = f->src->len;
            const float* s = f->src->ring;
            const float* h = f->coeffs;
            const uint32_t m = f->src->newest;
            const uint32_t d = f->d;
            const uint32_t D = f->D;
            // Offsets taken modulo L on unsigned values: m + k·L − x never underflows.
            const uint32_t c = (m + 2 * L - D) % L;
            // p starts at the oldest tap and q at the youngest, and both walk towards the centre
            // c. With m = 5, L = 256, D = 29 and d = 28, c is 232, p runs from 205 up to 231, and
            // q from 3 down through 0 and 255 to 233.
            uint32_t p = (m + 2 * L - (D + d - 1)) % L;
            uint32_t q = (m + 2 * L - (D - d + 1)) % L;
            float acc = 0.0f;
            for (uint32_t k = 0; k + 1 < d; ++k) {
                // Taps at equal distance from the centre share a coefficient, so the two samples
                // are added first and multiplied once.
                acc += h[k] * (s[p] + s[q]);
                p = p + 1 == L ? 0 : p + 1;
                q = q == 0 ? L - 1 : q - 1;
            }
            // The centre tap has no partner and is added once, outside the loop.
            acc += h[d - 1] * s[c];
            v = acc;
        }
        f->ring[f->write] = v;
        f->out.value = v;
        f->out.newest = f->write;
    }
    // Until the ring has been written once around, its unwritten places hold the newest value:
    // downstream stages start from a steady signal instead of zeros.
    if (f->warmup < f->len) {
        // warmup and write advance together during the first round, so this overwrites only places
        // not yet reached. The first call fills all 256 places with the first value, the second
        // call refills 1 to 255.
        for (uint16_t i = f->warmup; i < f->len; ++i)
            f->ring[i] = f->out.value;
        ++f->warmup;
    }
    ++f->write;
    if (f->len != 0 && f->write >= f->len)
        f->write = 0;
    return 1;
}

uint16_t awm_fir_filter_getLatency(void* context) {
    return context != nullptr ? static_cast<awm_fir_t*>(context)->latency : 0;
}

uint8_t awm_fir_filter_shutdownMeasure(void* context) {
    auto* f = static_cast<awm_fir_t*>(context);
    if (f == nullptr)
        return 0;
    if (f->links > 0)
        --f->links;
    // The source loses one link on every call, not just on the last, to match setup. A return of 1
    // clears both pointers, after which awm_fir_filter_meas yields 0 for this stage.
    if (f->source != nullptr && awm_man_AWM_shutdownMeasure(f->source) == 1) {
        f->source = nullptr;
        f->src = nullptr;
    }
    if (f->links > 0)
        return 0;
    // The result is ignored on purpose of freeing: a context that never got a list node is
    // released as well.
    unlink(f, f->raster);
    release(f);
    return 1;
}

uint16_t awm_fir_filter_link_count(void* context) {
    if (context == nullptr) {
        SYSLOGX_FLOOD(LOG_ERR_P, "awm_fir_filter_link_count: handle NULL ");
        return 0;
    }
    return static_cast<awm_fir_t*>(context)->links;
}

uint8_t awm_fir_filter_get_pid(void* context) {
    if (context == nullptr) {
        SYSLOGX_FLOOD(LOG_ERR_P, "awm_fir_filter_get_pid: handle NULL ");
        return 0;
    }
    return static_cast<uint8_t>(static_cast<awm_fir_t*>(context)->channel >> 24);
}

uint16_t awm_fir_filter_get_VC_NUM(void* context) {
    if (context == nullptr) {
        SYSLOGX_FLOOD(LOG_ERR_P, "awm_fir_filter_get_VC_NUM: handle NULL ");
        // Outside the 10-bit range of real numbers, so it cannot be taken for one.
        return 0xFFFF;
    }
    return static_cast<uint16_t>((static_cast<awm_fir_t*>(context)->channel >> 8) & 0x3FF);
}

uint16_t awm_fir_filter_get_raster(void* context) {
    if (context == nullptr) {
        SYSLOGX_FLOOD(LOG_ERR_P, "awm_fir_filter_get_raster: handle NULL ");
        // One past the highest raster that setup accepts.
        return 20;
    }
    return static_cast<awm_fir_t*>(context)->raster;
}

// shutdown has nothing to do, since contexts are freed one by one with their last link.
const awm_entry_t entry_fir_filter = {
    // awm_fir_filter_ini: the framework does not call it
    .setupmeas = awm_fir_filter_setupmeas,
    .meas = awm_fir_filter_meas,
    .getLatency = awm_fir_filter_getLatency,
    .shutdownMeasure = awm_fir_filter_shutdownMeasure,
    .shutdown = [](void*) -> uint8_t { return 1; },
};
