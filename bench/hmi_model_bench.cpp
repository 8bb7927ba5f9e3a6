// HMI engine model and IO channels: events dispatched to the action lists of a model of 200
// controls per second (beside bare IO-manager dispatch to one listener, the baseline), and the
// IO-channel round trip between two processes beside a raw POSIX queue round trip.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <mqueue.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "bench/hmi_bench_app.h"
#include "hmi/hm_actionmgr.h"
#include "hmi/hm_application.h"
#include "hmi/hm_datamgr.h"
#include "hmi/hm_iomgr.h"
#include "hmi/hm_timermgr.h"
#include "hmi/hme_io.h"
#include "hmi/model/hm_model.h"
#include "platform/rtos/rtos.h"

// Compares model dispatch with bare dispatch, and HMI channel messages with raw queue messages.
// For dispatch, make_app builds the model through build and registers the counting function.
// run_events then queues a batch, runs the loop until a quit event and reads g_actions. For round
// trips, the benchmark creates both queues and starts this same executable with "--peer". main
// routes that process to run_peer, which echoes until told to stop. The two processes find each
// other's queues through a prefix made from the parent's process id.
extern char** environ;

namespace {

// A reference to the harness's own pointer, so the assignment in build also sets the screen the
// harness sees.
hm_screen_t*& g_screen = hmi_bench::current_screen();
std::atomic<uint64_t> g_actions{0};

int count_action(hm_action_context_t*, const char*, hm_arg_map_t*, void*) {
    g_actions.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

// Takes a void pointer so that controls, layers, instances, the screen and the application can
// share it. The action is bound by name: the string must match the one make_app registers, or
// count_action is not the function it refers to.
void add_action(void* object, const char* event) {
    hm_object_add_action(object, hm_action_create(nullptr, "bench.count", nullptr, event));
}

// Two layers of 100 controls each; every control, layer, instance, the screen and the
// application carry actions for other events and one for "tick".
int build(hm_application_t* app, int, const char*) {
    hm_application_set_attributes(app, 800, 480, 0);
    g_screen = hm_screen_create("S", app, 1);
    for (int l = 0; l < 2; ++l) {
        std::string name = "L" + std::to_string(l);
        hm_layer_t* layer = hm_layer_create(name.c_str(), app);
        for (int k = 0; k < 100; ++k) {
            // Control names repeat in both layers, so only the layer prefix tells "L0.K5" from
            // "L1.K5".
            std::string cname = "K" + std::to_string(k);
            hm_control_t* c = hm_control_create(cname.c_str(), layer, HM_OBJ_CONTROL);
            // Gives the dispatcher a list entry that does not match the benchmark's event. In
            // total the model holds 206 "tick" actions (200 controls, 2 layers, 2 instances,
            // screen, application) and 202 "other" ones.
            add_action(c, "other");
            add_action(c, "tick");
            hm_layer_add_control(layer, c);
        }
        add_action(layer, "other");
        add_action(layer, "tick");
        hm_application_add_layer(app, layer);
        hm_layer_instance_t* li = hm_layer_instance_create(layer, g_screen, l, 0);
        add_action(li, "tick");
        hm_screen_add_instance(g_screen, li);
    }
    add_action(g_screen, "tick");
    add_action(app, "tick");
    hm_application_add_screen(app, g_screen);
    return 0;
}

hm_application_t* make_app() {
    hm_application_t* app = hmi_bench::make_app(build);
    if (app)
        app->managers->action->add_action("bench.count", count_action, nullptr);
    return app;
}

// Queues `n` events (targeted at controls of both layers, or untargeted) and runs the loop over
// them; the actions that ran are counted.
void run_events(benchmark::State& state, bool targeted) {
    hm_application_t* app = make_app();
    if (!app) {
        state.SkipWithError("no application");
        return;
    }
    const int n = 20000;
    // Events are queued with pointers into these strings, so the array has to outlive the loop
    // run. Index 137 gives "L1.K37"; with 20000 events each control is targeted 100 times per
    // round.
    std::string targets[200];
    for (int i = 0; i < 200; ++i)
        targets[i] = "L" + std::to_string(i / 100) + ".K" + std::to_string(i % 100);
    uint64_t events = 0, actions = 0;
    for (auto _ : state) {
        // Fetched anew each round because the application, and its IO manager with it, is replaced
        // at the end of the previous one.
        hm_iomgr_t* io = app->managers->io;
        for (int i = 0; i < n; ++i) {
            _hm_event ev{"tick", targeted ? targets[i % 200].c_str() : nullptr, nullptr, 0, 0,
                         nullptr};
            io->queue_event(&ev);
        }
        g_actions = 0;
        // A callback ends the round: run the loop until it.
        _hm_event stop{"bench.stop", nullptr, nullptr, 0, 0, nullptr};
        // Queued behind the whole batch, so that the round's ticks come before the request to
        // stop.
        io->queue_event(&stop);
        // The listener is a lambda without captures, passed as a plain callback, so it reaches the
        // current IO manager through a static that is refreshed each round.
        static hm_iomgr_t* s_io = nullptr;
        s_io = io;
        void* h = hm_application_add_event_listener(
            app, "bench.stop",
            [](hm_application_t*, _hm_event*, void*) {
                _hm_event q{"hme.quit", nullptr, nullptr, 0, 0, nullptr};
                s_io->queue_event(&q);
            },
            nullptr);
        hm_application_run(app);
        hm_application_rem_event_listener(app, h);
        events += n;
        actions += g_actions.load();
        // The IO manager stays terminated after "hme.quit": a fresh application per round.
        state.PauseTiming();
        // Tearing down and rebuilding 200 controls stays out of the measured time. The application
        // built after the last round is freed below the loop.
        hm_application_free(app);
        app = make_app();
        state.ResumeTiming();
    }
    hm_application_free(app);
    state.SetItemsProcessed(static_cast<int64_t>(events));
    // Total actions over total events: 100000 actions for 20000 events would show as 5. The stop
    // and quit events are not counted.
    state.counters["actions_per_event"] =
        events ? static_cast<double>(actions) / static_cast<double>(events) : 0;
}

void BM_ModelDispatchTargeted(benchmark::State& state) {
    run_events(state, true);
}
void BM_ModelDispatchUntargeted(benchmark::State& state) {
    run_events(state, false);
}
BENCHMARK(BM_ModelDispatchTargeted)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ModelDispatchUntargeted)->Unit(benchmark::kMillisecond);

void count_event(hm_iomgr_t*, _hm_event*, void* d) {
    ++*static_cast<uint64_t*>(d);
}

// Baseline: the same number of events through a bare IO manager with one listener.
void BM_IoDispatchBaseline(benchmark::State& state) {
    const int n = 20000;
    uint64_t events = 0;
    for (auto _ : state) {
        // Unlike in run_events, creating and destroying the manager is inside the measured time
        // here.
        hm_iomgr_t* io = hm_iomgr_create();
        io->init(nullptr, "");
        uint64_t seen = 0;
        io->add_listener("tick", count_event, &seen);
        for (int i = 0; i < n; ++i) {
            _hm_event ev{"tick", nullptr, nullptr, 0, 0, nullptr};
            io->queue_event(&ev);
        }
        _hm_event quit{"hme.quit", nullptr, nullptr, 0, 0, nullptr};
        io->queue_event(&quit);
        _hm_event init{"hme.internalinit", nullptr, nullptr, 0, 0, nullptr};
        // The loop is entered with its init event passed directly; the quit event already waits
        // behind the ticks, so the call can return.
        io->event_loop(&init);
        // Counts what the listener received, not what was queued.
        events += seen;
        io->fini();
        delete io;
    }
    state.SetItemsProcessed(static_cast<int64_t>(events));
}
BENCHMARK(BM_IoDispatchBaseline)->Unit(benchmark::kMillisecond);

// ------------------------------------------------------------------------------------------------
// Round trips between two processes: the program runs itself as the echoing peer.

const char* g_self = nullptr;

// Returns -1 if the process cannot be started. posix_spawn does not search PATH, so g_self must be
// usable as a path. The four arguments are what main checks for before it enters peer mode.
pid_t spawn_peer(const char* mode, const std::string& prefix) {
    pid_t pid = 0;
    const char* args[] = {g_self, "--peer", mode, prefix.c_str(), nullptr};
    if (posix_spawn(&pid, g_self, nullptr, nullptr, const_cast<char**>(args), environ) != 0)
        return -1;
    return pid;
}

constexpr int kPayload = 64;

void BM_RawQueueRoundTrip(benchmark::State& state) {
    std::string prefix = "hmb" + std::to_string(getpid());
    std::string a = "/" + prefix + "_raw_a", b = "/" + prefix + "_raw_b";
    mq_attr attr{};
    attr.mq_maxmsg = 2;
    // mq_receive fails if its buffer is smaller than this size, so the message buffers on both
    // sides are 4096 bytes as well.
    attr.mq_msgsize = 4096;
    // Both queues must exist before the peer starts, since it opens them without O_CREAT.
    mqd_t qa = mq_open(a.c_str(), O_RDWR | O_CREAT, 0600, &attr);
    mqd_t qb = mq_open(b.c_str(), O_RDWR | O_CREAT, 0600, &attr);
    if (qa == static_cast<mqd_t>(-1) || qb == static_cast<mqd_t>(-1)) {
        state.SkipWithError("mq_open");
        return;
    }
    pid_t peer = spawn_peer("raw", prefix);
    char msg[4096] = {};
    for (auto _ : state) {
        // Sends 92 bytes, and the peer returns the same number. Only one message is under way at a
        // time.
        mq_send(qa, msg, 12 + 16 + kPayload, 0);
        mq_receive(qb, msg, sizeof msg, nullptr);
    }
    msg[0] = 'q';
    // The peer stops on the length of one byte, not on the letter, and sends no reply.
    mq_send(qa, msg, 1, 0);
    waitpid(peer, nullptr, 0);
    mq_close(qa);
    mq_close(qb);
    mq_unlink(a.c_str());
    mq_unlink(b.c_str());
    state.SetItemsProcessed(state.iterations());
}
// Real time is used because this process spends much of a round trip blocked while the peer works,
// which its own CPU time would not show.
BENCHMARK(BM_RawQueueRoundTrip)->UseRealTime();

void BM_IoChannelRoundTrip(benchmark::State& state) {
    std::string prefix = "hmb" + std::to_string(getpid());
    rtosSetNamePrefix(prefix.c_str());
    hme_io_t* in = hme_io_open("bench_b", HME_IO_READER);
    // Never read here: opening it as a reader creates the queue before the peer joins it.
    hme_io_t* peer_in = hme_io_open("bench_a", HME_IO_READER);
    if (!in || !peer_in) {
        state.SkipWithError("hme_io_open");
        return;
    }
    pid_t peer = spawn_peer("hmio", prefix);
    hme_io_t* out = hme_io_open("bench_a", HME_IO_WRITER);
    unsigned char payload[kPayload] = {};
    // Serialized once outside the loop, so this side is timed for send, receive and unserialize,
    // while the peer unserializes and serializes every message.
    hme_io_buffer_t* send = hme_io_serialize(nullptr, "L.K", "ev", "4u1", payload, kPayload);
    hme_io_buffer_t* recv = nullptr;
    for (auto _ : state) {
        hme_io_send(out, send);
        hme_io_receive(in, &recv);
        const char *t, *n, *f;
        const void* p;
        benchmark::DoNotOptimize(hme_io_unserialize(recv, &t, &n, &f, &p));
    }
    // The peer leaves its loop on this event name without answering, so there is no reply to
    // collect before waiting for its exit.
    hme_io_serialize(send, nullptr, "hmio.quit", nullptr, nullptr, 0);
    hme_io_send(out, send);
    waitpid(peer, nullptr, 0);
    hme_io_free_buffer(send);
    hme_io_free_buffer(recv);
    hme_io_close(out);
    hme_io_close(peer_in);
    hme_io_close(in);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IoChannelRoundTrip)->UseRealTime();

int run_peer(const char* mode, const char* prefix) {
    if (strcmp(mode, "raw") == 0) {
        std::string a = std::string("/") + prefix + "_raw_a",
                    b = std::string("/") + prefix + "_raw_b";
        mqd_t qa = mq_open(a.c_str(), O_RDWR), qb = mq_open(b.c_str(), O_RDWR);
        char msg[4096];
        for (;;) {
            ssize_t n = mq_receive(qa, msg, sizeof msg, nullptr);
            // Ends on the one-byte stop message and also on a receive error, which returns -1.
            if (n <= 1)
                break;
            mq_send(qb, msg, static_cast<size_t>(n), 0);
        }
        return 0;
    }
    rtosSetNamePrefix(prefix);
    hme_io_t* in = hme_io_open("bench_a", HME_IO_WRITER);  // joins the queue the parent made
    hme_io_t* out = hme_io_open("bench_b", HME_IO_WRITER);
    if (!in || !out)
        return 1;
    hme_io_buffer_t* buf = nullptr;
    hme_io_buffer_t* reply = nullptr;
    for (;;) {
        if (hme_io_receive(in, &buf) < 0)
            break;
        const char *t, *n, *f;
        const void* p;
        int32_t size = hme_io_unserialize(buf, &t, &n, &f, &p);
        // The size is tested first, so the name is compared only after a successful unserialize.
        if (size < 0 || strcmp(n, "hmio.quit") == 0)
            break;
        reply = hme_io_serialize(reply, t, n, f, p, static_cast<uint32_t>(size));
        hme_io_send(out, reply);
    }
    hme_io_free_buffer(buf);
    hme_io_free_buffer(reply);
    hme_io_close(in);
    hme_io_close(out);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    g_self = argv[0];
    // Handled before the benchmark library starts; otherwise the peer would run the benchmarks
    // itself and spawn further peers.
    if (argc == 4 && strcmp(argv[1], "--peer") == 0)
        return run_peer(argv[2], argv[3]);
    // Set before any queue is opened, with the same depth of 2 as the raw queues. Peers inherit it
    // through environ.
    setenv("UNIT_MQ_DEPTH_MAX", "2", 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
