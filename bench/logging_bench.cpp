// Logging data path: frames packed per second and MB/s of file data produced from records of 40
// channels, beside memcpy of the same record bytes (the floor of taking them) and zlib's fastest
// level packing the same records in frames of the same size (a general packer doing the same
// job; both report their raw bytes per file byte); measurement FIFO put/get beside boost's
// single-producer single-consumer queue moving the same records.
#include <benchmark/benchmark.h>

#include <zlib.h>
#include <boost/lockfree/spsc_queue.hpp>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "bench/bench_main.h"
#include "bus/bus_wire.h"
#include "frame/cal_layout.h"
#include "logging/meas_fifo.h"
#include "logging/store/meas_frame.h"

namespace {

constexpr uint32_t kChannels = 40;
constexpr uint32_t kRecord = 4 + 4 * kChannels;  // 164 bytes

// Records of slowly changing channel values, as a logged car gives them.
std::vector<uint8_t> makeRecords(size_t n) {
    std::vector<uint8_t> r(n * kRecord);
    std::mt19937 rng(1);
    uint32_t ts = 1000;
    uint32_t value[kChannels] = {};
    for (size_t i = 0; i < n; ++i) {
        ts += 10;
        bus_put32(&r[i * kRecord], ts);
        for (uint32_t c = 0; c < kChannels; ++c) {
            value[c] += rng() % 7;
            bus_put32(&r[i * kRecord + 4 + 4 * c], value[c] * (c + 1));
        }
    }
    return r;
}

const std::vector<uint8_t>& records() {
    static const std::vector<uint8_t> r = makeRecords(4096);
    return r;
}

// Record bytes taken, frames and file bytes made per second, and the raw bytes per file byte.
void reportPacking(benchmark::State& state, size_t raw, size_t frames, size_t fileBytes) {
    state.SetBytesProcessed(static_cast<int64_t>(raw));
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    state.counters["fileMB/s"] =
        benchmark::Counter(static_cast<double>(fileBytes) / 1e6, benchmark::Counter::kIsRate);
    state.counters["raw_per_file_byte"] =
        fileBytes > 0 ? static_cast<double>(raw) / static_cast<double>(fileBytes) : 0;
}

void BM_FramePack(benchmark::State& state) {
    const std::vector<uint8_t>& recs = records();
    MeasFrame* f = MeasFrame_alloc(MEASFRAME_MAX_RECORDS, MEASFRAME_MAX_BYTES, kRecord, 1);
    size_t i = 0, frames = 0, fileBytes = 0, raw = 0;
    for (auto _ : state) {
        const int r = MeasFrame_put(f, &recs[(i++ % 4096) * kRecord], kRecord);
        raw += kRecord;
        if (r == MEASFRAME_PUT_FULL) {
            MeasFrame_recode_for_V5_V6(f, kRecord, nullptr, nullptr);
            uint8_t* buf = nullptr;
            uint32_t len = 0;
            MeasFrame_get(f, 1, &buf, &len, nullptr, nullptr);
            benchmark::DoNotOptimize(buf);
            free(buf);
            ++frames;
            fileBytes += len;
        }
    }
    MeasFrame_recode_for_V5_V6(f, kRecord, nullptr, nullptr);
    uint8_t* buf = nullptr;
    uint32_t len = 0;
    MeasFrame_get(f, 1, &buf, &len, nullptr, nullptr);
    free(buf);
    MeasFrame_free(f);
    reportPacking(state, raw, frames, fileBytes);
}
BENCHMARK(BM_FramePack);

// The records one packed frame takes before it is full.
uint32_t recordsPerFrame() {
    const std::vector<uint8_t>& recs = records();
    MeasFrame* f = MeasFrame_alloc(MEASFRAME_MAX_RECORDS, MEASFRAME_MAX_BYTES, kRecord, 1);
    uint32_t n = 0;
    while (n < 4096 && MeasFrame_put(f, &recs[n * kRecord], kRecord) != MEASFRAME_PUT_FULL) {
        ++n;
    }
    MeasFrame_free(f);
    return n + 1;
}

// zlib (level 1) packing the same records, as many at a time as one packed frame takes.
void BM_ZlibPackRecords(benchmark::State& state) {
    const std::vector<uint8_t>& recs = records();
    const uint32_t perFrame = recordsPerFrame();
    std::vector<uint8_t> frame(static_cast<size_t>(perFrame) * kRecord);
    std::vector<uint8_t> out(deflateBound(nullptr, static_cast<uLong>(frame.size())) + 64);
    size_t i = 0, frames = 0, fileBytes = 0, raw = 0;
    uint32_t n = 0;
    z_stream z{};
    if (deflateInit(&z, 1) != Z_OK) {
        state.SkipWithError("zlib failed");
        return;
    }
    state.counters["records_per_frame"] = perFrame;
    for (auto _ : state) {
        memcpy(&frame[n * kRecord], &recs[(i++ % 4096) * kRecord], kRecord);
        raw += kRecord;
        if (++n == perFrame) {
            // One stream reset per frame, as a packer that keeps its state would run.
            deflateReset(&z);
            z.next_in = frame.data();
            z.avail_in = static_cast<uInt>(frame.size());
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            if (deflate(&z, Z_FINISH) != Z_STREAM_END) {
                state.SkipWithError("zlib failed");
                deflateEnd(&z);
                return;
            }
            const size_t len = out.size() - z.avail_out;
            benchmark::DoNotOptimize(out.data());
            ++frames;
            fileBytes += len;
            n = 0;
        }
    }
    deflateEnd(&z);
    reportPacking(state, raw, frames, fileBytes);
}
BENCHMARK(BM_ZlibPackRecords);

void BM_MemcpyRecords(benchmark::State& state) {
    const std::vector<uint8_t>& recs = records();
    std::vector<uint8_t> dst(MEASFRAME_MAX_BYTES + MEASFRAME_SLACK);
    size_t i = 0, off = 0, raw = 0;
    for (auto _ : state) {
        if (off + kRecord > MEASFRAME_MAX_BYTES) {
            off = 0;
        }
        memcpy(&dst[off], &recs[(i++ % 4096) * kRecord], kRecord);
        benchmark::DoNotOptimize(dst.data());
        off += kRecord;
        raw += kRecord;
    }
    state.SetBytesProcessed(static_cast<int64_t>(raw));
}
BENCHMARK(BM_MemcpyRecords);

// One data FIFO of a 1 ms block with 40 four-byte channels: put one sample, get one record.
void BM_FifoPutGet(benchmark::State& state) {
    cal_DATADELAY() = 0;
    meas_fifo_data_req_t req{};
    req.fifo_id = 1;
    req.num_items = kChannels;
    for (uint32_t c = 0; c < kChannels; ++c) {
        req.item_size[c] = 4;
    }
    req.raster = 0;
    req.false_div = 1;
    req.true_div = 1;
    fifo_data_request(&req);
    const std::vector<uint8_t>& recs = records();
    std::vector<uint8_t> sample(kRecord), out(kRecord);
    uint32_t ts = 10;
    for (auto _ : state) {
        memcpy(sample.data(), &recs[(ts / 10 % 4096) * kRecord], kRecord);
        bus_put32(sample.data(), ts);
        fifo_data_set_curr_ts(ts + 10);
        fifo_data_put(1, sample.data());
        benchmark::DoNotOptimize(fifo_data_get(1, out.data(), kRecord, 0, nullptr));
        ts += 10;
    }
    fifo_data_release(1);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_FifoPutGet);

struct Rec {
    uint8_t b[kRecord];
};

void BM_BoostSpscPutGet(benchmark::State& state) {
    boost::lockfree::spsc_queue<Rec, boost::lockfree::capacity<2048>> q;
    const std::vector<uint8_t>& recs = records();
    Rec in{}, out{};
    uint32_t i = 0;
    for (auto _ : state) {
        memcpy(in.b, &recs[(i++ % 4096) * kRecord], kRecord);
        q.push(in);
        q.pop(out);
        benchmark::DoNotOptimize(out.b[0]);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_BoostSpscPutGet);

}  // namespace

BENCH_FAILING_MAIN()
