// Throughput of the HMI engine's event queue and data manager: events queued and dispatched
// per second from one and from four producer threads, and data-manager set/get per second; each
// beside a baseline doing the same work with the standard library in the same program (a
// mutex-and-condition queue of named events with their payload and format copied, dispatched by
// name to one listener; a hash map of the same keys under a mutex, a set notifying a listener).
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/bench_main.h"
#include "hmi/hm_datamgr.h"
#include "hmi/hm_format.h"
#include "hmi/hm_iomgr.h"

namespace {

void count_event(hm_iomgr_t*, _hm_event* ev, void* data) {
    if (ev->size == 8)
        static_cast<std::atomic<uint64_t>*>(data)->fetch_add(1);
}

// Runs `producers` threads that each queue `per_producer` events (8-byte payload: producer and
// index) through push(payload), and waits for them.
template <class Push>
void produce(int producers, int per_producer, Push push) {
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            unsigned char payload[8];
            for (int i = 0; i < per_producer; ++i) {
                hm_value_store<int32_t>(payload, p);
                hm_value_store<int32_t>(payload + 4, i);
                push(payload);
            }
        });
    }
    for (auto& t : threads)
        t.join();
}

// Each iteration calls fn with the next key of the fixture, round after round.
template <class Fn>
void eachKey(benchmark::State& state, const std::vector<std::string>& keys, Fn fn) {
    size_t i = 0;
    for (auto _ : state) {
        fn(keys[i].c_str());
        i = (i + 1) % keys.size();
    }
    state.SetItemsProcessed(state.iterations());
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
        produce(producers, per_producer, [&](unsigned char* payload) {
            _hm_event ev{"ev", nullptr, "4s1 p 4s1 i", 0, 8, payload};
            io->queue_event(&ev);
        });
        _hm_event quit{"hme.quit", nullptr, nullptr, 0, 0, nullptr};
        std::thread closer([&] { io->trigger_event(&quit); });
        closer.join();
        loop.join();
        total += seen.load();
        io->fini();
        delete io;
    }
    if (total != static_cast<uint64_t>(state.iterations()) * per_producer * producers) {
        state.SkipWithError("events lost");
        return;
    }
    state.SetItemsProcessed(static_cast<int64_t>(total));
}
BENCHMARK(BM_EventQueueDispatch)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: the same events through a plain queue (name, format and payload copied on queueing,
// matched by name and handed to the listener on the loop thread).
struct PlainEvent {
    std::string name, format;
    std::vector<unsigned char> payload;
};
struct PlainQueue {
    std::mutex m;
    std::condition_variable cv;
    std::deque<PlainEvent> q;
    void push(const char* name, const char* format, const unsigned char* data, size_t size) {
        PlainEvent e{name, format ? format : "", std::vector<unsigned char>(data, data + size)};
        {
            std::lock_guard<std::mutex> l(m);
            q.push_back(std::move(e));
        }
        cv.notify_one();
    }
};

void BM_EventQueueDispatch_Baseline(benchmark::State& state) {
    const int producers = static_cast<int>(state.range(0));
    const int per_producer = 200000 / producers;
    uint64_t total = 0;
    for (auto _ : state) {
        PlainQueue pq;
        std::atomic<uint64_t> seen{0};
        using Listener = void (*)(const PlainEvent&, void*);
        const Listener listener = [](const PlainEvent& ev, void* data) {
            if (ev.payload.size() == 8)
                static_cast<std::atomic<uint64_t>*>(data)->fetch_add(1);
        };
        std::thread loop([&] {
            for (;;) {
                std::unique_lock<std::mutex> l(pq.m);
                pq.cv.wait(l, [&] { return !pq.q.empty(); });
                PlainEvent e = std::move(pq.q.front());
                pq.q.pop_front();
                l.unlock();
                if (e.name == "hme.quit")
                    return;
                if (e.name == "ev")
                    listener(e, &seen);
            }
        });
        produce(producers, per_producer,
                [&](unsigned char* payload) { pq.push("ev", "4s1 p 4s1 i", payload, 8); });
        pq.push("hme.quit", nullptr, nullptr, 0);
        loop.join();
        total += seen.load();
    }
    if (total != static_cast<uint64_t>(state.iterations()) * per_producer * producers) {
        state.SkipWithError("baseline lost events");
        return;
    }
    state.SetItemsProcessed(static_cast<int64_t>(total));
}
BENCHMARK(BM_EventQueueDispatch_Baseline)
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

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
    eachKey(state, f.keys, [&](const char* key) {
        ++v;
        f.dm->set_data(key, &v, HM_DATA_POLICY_KEEP, nullptr);
    });
}
BENCHMARK(BM_DataSet);

void BM_DataGet(benchmark::State& state) {
    DataFixture f;
    eachKey(state, f.keys,
            [&](const char* key) { benchmark::DoNotOptimize(f.dm->get_data(key, nullptr)); });
}
BENCHMARK(BM_DataGet);

void BM_DataCopy(benchmark::State& state) {
    DataFixture f;
    eachKey(state, f.keys, [&](const char* key) {
        void* value = nullptr;
        char* format = nullptr;
        f.dm->copy_data(key, &value, &format, nullptr);
        free(value);
        free(format);
    });
}
BENCHMARK(BM_DataCopy);

// Baseline: the same keys in a hash map under a mutex; a set stores the value and notifies one
// listener with the key, a get returns the value's place.
struct PlainData {
    std::mutex m;
    std::unordered_map<std::string, int32_t*> values;
    void (*listener)(const char* key, void* data) = [](const char*, void*) {};
    std::vector<std::string> keys;
    std::vector<int32_t> storage = std::vector<int32_t>(100);
    PlainData() {
        for (int i = 0; i < 100; ++i) {
            keys.push_back("Layer.Control" + std::to_string(i) + ".grd_x");
            values[keys.back()] = &storage[static_cast<size_t>(i)];
        }
    }
};

void BM_DataSet_Baseline(benchmark::State& state) {
    PlainData f;
    int32_t v = 0;
    eachKey(state, f.keys, [&](const char* key) {
        ++v;
        {
            std::lock_guard<std::mutex> l(f.m);
            auto it = f.values.find(key);
            if (it != f.values.end())
                std::memcpy(it->second, &v, sizeof v);
        }
        f.listener(key, nullptr);
    });
}
BENCHMARK(BM_DataSet_Baseline);

void BM_DataGet_Baseline(benchmark::State& state) {
    PlainData f;
    eachKey(state, f.keys, [&](const char* key) {
        std::lock_guard<std::mutex> l(f.m);
        auto it = f.values.find(key);
        benchmark::DoNotOptimize(it != f.values.end() ? it->second : nullptr);
    });
}
BENCHMARK(BM_DataGet_Baseline);

}  // namespace

BENCH_FAILING_MAIN()
