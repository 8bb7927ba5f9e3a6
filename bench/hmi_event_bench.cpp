// Throughput of the HMI engine's event queue and data manager: events queued and dispatched
// per second from one and from four producer threads, and data-manager set/get per second.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "hmi/hm_datamgr.h"
#include "hmi/hm_format.h"
#include "hmi/hm_iomgr.h"

namespace {

void count_event(hm_iomgr_t*, _hm_event* ev, void* data) {
    if (ev->size == 8)
        static_cast<std::atomic<uint64_t>*>(data)->fetch_add(1);
}

// One round: a loop thread dispatches while `producers` threads queue `per_producer` events
// each (8-byte payload, one listener); ends with a triggered "hme.quit".
void BM_EventQueueDispatch(benchmark::State& state) {
    const int producers = static_cast<int>(state.range(0));
    const int per_producer = 200000 / producers;
    uint64_t total = 0;
    for (auto _ : state) {
        hm_iomgr_t* io = hm_iomgr_create();
        io->init(nullptr, "");
        std::atomic<uint64_t> seen{0};
        io->add_listener("ev", count_event, &seen);
        _hm_event init{"hme.internalinit", nullptr, nullptr, 0, 0, nullptr};
        std::thread loop([&] { io->event_loop(&init); });
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p) {
            threads.emplace_back([&, p] {
                unsigned char payload[8];
                for (int i = 0; i < per_producer; ++i) {
                    hm_value_store<int32_t>(payload, p);
                    hm_value_store<int32_t>(payload + 4, i);
                    _hm_event ev{"ev", nullptr, "4s1 p 4s1 i", 0, 8, payload};
                    io->queue_event(&ev);
                }
            });
        }
        for (auto& t : threads)
            t.join();
        _hm_event quit{"hme.quit", nullptr, nullptr, 0, 0, nullptr};
        std::thread closer([&] { io->trigger_event(&quit); });
        closer.join();
        loop.join();
        total += seen.load();
        io->fini();
        delete io;
    }
    state.SetItemsProcessed(static_cast<int64_t>(total));
}
BENCHMARK(BM_EventQueueDispatch)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

struct DataFixture {
    hm_datamgr_t* dm = hm_datamgr_create();
    std::vector<std::string> keys;
    std::vector<int32_t> storage;
    DataFixture() {
        dm->init(nullptr, "");
        dm->add_listener([](hm_datamgr_t*, const char**, int32_t, void*) {}, nullptr);
        storage.resize(100);
        for (int i = 0; i < 100; ++i) {
            keys.push_back("Layer.Control" + std::to_string(i) + ".grd_x");
            dm->create_data_entry(keys.back().c_str(), "4s1", HM_DATA_EXTERNAL, &storage[i]);
        }
    }
    ~DataFixture() { delete dm; }
};

void BM_DataSet(benchmark::State& state) {
    DataFixture f;
    int32_t v = 0;
    size_t i = 0;
    for (auto _ : state) {
        ++v;
        f.dm->set_data(f.keys[i].c_str(), &v, HM_DATA_POLICY_KEEP, nullptr);
        i = (i + 1) % f.keys.size();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DataSet);

void BM_DataGet(benchmark::State& state) {
    DataFixture f;
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(f.dm->get_data(f.keys[i].c_str(), nullptr));
        i = (i + 1) % f.keys.size();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DataGet);

void BM_DataCopy(benchmark::State& state) {
    DataFixture f;
    size_t i = 0;
    for (auto _ : state) {
        void* value = nullptr;
        char* format = nullptr;
        f.dm->copy_data(f.keys[i].c_str(), &value, &format, nullptr);
        free(value);
        free(format);
        i = (i + 1) % f.keys.size();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DataCopy);

}  // namespace

BENCHMARK_MAIN();
