// Model file loader: a model of 50 screens and 2,000 controls loaded into a fresh engine
// application (document parse and model build), beside parsing the same document alone (the
// baseline), and the heap the loaded model keeps, as a ratio to the model file's size.
//
// BM_LoadFileVsLibxml2: each model file of the engine tests (and the 50-screen model as a file),
// loaded from the file into a fresh application and freed again, against libxml2 reading the
// same file into a document and freeing it (xmlReadFile, xmlFreeDoc): the two interleaved, one
// after the other, in each round, so that a busy host slows both alike. Reported: the median of
// each (µs) and the median of the per-round ratios, with their spread (the 10th and 90th
// percentiles). Only the loads are timed. Both sides share the C library's heap: the small blocks
// one side frees are tidied (merged into larger free blocks) only by a later large allocation,
// which would charge that side's freeing to the other. So each side frees what it loaded and
// tidies the heap outside the timings, and both start from the same tidy heap.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <libxml/parser.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_main.h"
#include "hmi/hm_application.h"
#include "hmi/model/hm_model.h"
#include "hmi/model/hm_parser.h"
#include "platform/xml/ezxml.h"
#include "tests/hmi/hm_model_fixture.h"

namespace {

// 50 screens, each showing a layer of its own with 40 controls (2,000 in all): fills,
// rectangles and data-bound texts, a variable per control and an action on every tenth.
const std::string& model() {
    static const std::string text = [] {
        std::string s =
            "<?xml version=\"1.0\"?>\n<model version=\"2.0\" name=\"bench\">\n"
            "<dimension width=\"867\" height=\"480\" format=\"ARGB8888\"/>\n"
            "<data key=\"speed\" value=\"0\" format=\"4s1\"/>\n<layers>\n";
        char buf[512];
        for (int l = 0; l < 50; ++l) {
            snprintf(buf, sizeof buf, "<layer name=\"layer%02d\" clear=\"0xFF101820\">\n", l);
            s += buf;
            for (int c = 0; c < 40; ++c) {
                snprintf(buf, sizeof buf,
                         "<c name=\"ctl%02d\" x=\"%d\" y=\"%d\" width=\"100\" height=\"40\">"
                         "<data key=\"v\" value=\"%d\" format=\"4s1\"/>"
                         "<render handler=\"fill\" static-args=\"color=0xFF2060A0\"/>"
                         "<render handler=\"rectangle\" static-args=\"color=0xFFFFFFFF\"/>"
                         "<render handler=\"text\" static-args=\"font=/romfs/fonts/"
                         "DejaVuSans.ttf,size=14\" dynamic-args=\"text=${control:v}\"/>",
                         c, (c % 8) * 105, (c / 8) * 45, c);
                s += buf;
                if (c % 10 == 0)
                    s += "<action type=\"hma.screen\" input_event=\"hme.press\" "
                         "data=\"screen=screen00\"/>";
                s += "</c>\n";
            }
            s += "</layer>\n";
        }
        s += "</layers>\n<screens>\n";
        for (int l = 0; l < 50; ++l) {
            snprintf(buf, sizeof buf,
                     "<screen name=\"screen%02d\"%s><instance layer=\"layer%02d\"/></screen>\n", l,
                     l == 0 ? " default=\"1\"" : "", l);
            s += buf;
        }
        s += "</screens>\n</model>\n";
        return s;
    }();
    return text;
}

int load(hm_application_t* app) {
    return ezgr_parser_load_string(app, model().c_str());
}

// The smallest model the loader takes: what an application costs without a model.
int load_empty(hm_application_t* app) {
    return ezgr_parser_load_string(app, "<model><dimension width=\"867\" height=\"480\"/></model>");
}

void BM_ParseOnly(benchmark::State& state) {
    const std::string& m = model();
    for (auto _ : state) {
        char err[160];
        ezxml_t root = ezxml_parse_str(m.data(), m.size(), err, sizeof err);
        benchmark::DoNotOptimize(root);
        ezxml_free(root);
    }
    state.counters["file_bytes"] = static_cast<double>(m.size());
}
BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMillisecond);

void BM_LoadModel(benchmark::State& state) {
    const std::string& m = model();
    double heap = 0;
    for (auto _ : state) {
        const size_t before = mallinfo2().uordblks;
        hm_application_t* app = hmf_create(load);
        const size_t after = mallinfo2().uordblks;
        if (!app) {
            state.SkipWithError("model not loaded");
            break;
        }
        heap = static_cast<double>(after - before);
        state.PauseTiming();
        hm_application_free(app);
        state.ResumeTiming();
    }
    const size_t before = mallinfo2().uordblks;
    hm_application_t* empty = hmf_create(load_empty);
    const double base = static_cast<double>(mallinfo2().uordblks - before);
    hm_application_free(empty);
    state.counters["model_heap_bytes"] = heap - base;
    state.counters["heap_per_file_byte"] = (heap - base) / static_cast<double>(m.size());
}
BENCHMARK(BM_LoadModel)->Unit(benchmark::kMillisecond);

// The model files of the comparison; the last is the 50-screen model written out as a file.
const std::vector<std::string>& modelFiles() {
    static const std::vector<std::string> files = [] {
        const std::string dir = std::string(DL_BENCH_SOURCE_DIR) + "/tests/hmi/models/";
        std::vector<std::string> f = {dir + "tables.hmapp", dir + "two_screens.hmapp",
                                      dir + "scroller.hmapp"};
        const std::string big = "/tmp/hm_loader_bench_" + std::to_string(getpid()) + ".hmapp";
        std::ofstream(big) << model();
        static const std::string gone = big;
        std::atexit([] { std::remove(gone.c_str()); });
        f.push_back(big);
        return f;
    }();
    return files;
}

std::string g_file;
int g_loaded = -1;
int loadFile(hm_application_t* app) {
    g_loaded = ezgr_parser_load_file(app, g_file.c_str());
    return g_loaded;
}

// Merges the freed small blocks of the main heap now (glibc does that before changing any malloc
// parameter; setting the small-block limit to its default changes nothing else).
void tidy_heap() {
    mallopt(M_MXFAST, 64 * sizeof(size_t) / 4);
}

double pct(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void BM_LoadFileVsLibxml2(benchmark::State& state) {
    g_file = modelFiles()[static_cast<size_t>(state.range(0))];
    using clock = std::chrono::steady_clock;
    std::vector<double> ours, theirs, ratio;
    tidy_heap();
    for (auto _ : state) {
        // Only the loads are timed: freeing and the heap tidy happen between the timings, so
        // that neither side is charged for its own or the other's clean-up.
        g_loaded = -1;
        const auto t0 = clock::now();
        hm_application_t* app = hmf_create(loadFile);
        const auto t1 = clock::now();
        if (app == nullptr || g_loaded != 0) {
            state.SkipWithError("model not loaded");
            return;
        }
        hm_application_free(app);
        tidy_heap();
        const auto t2 = clock::now();
        xmlDocPtr doc = xmlReadFile(g_file.c_str(), nullptr, 0);
        const auto t3 = clock::now();
        if (doc == nullptr) {
            state.SkipWithError("libxml2 did not read the model");
            return;
        }
        xmlFreeDoc(doc);
        tidy_heap();
        ours.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        theirs.push_back(std::chrono::duration<double, std::micro>(t3 - t2).count());
        ratio.push_back(ours.back() / theirs.back());
    }
    state.SetLabel(g_file.substr(g_file.rfind('/') + 1));
    state.counters["load_us"] = pct(ours, 0.5);
    state.counters["libxml2_us"] = pct(theirs, 0.5);
    state.counters["ratio"] = pct(ratio, 0.5);
    state.counters["ratio_p10"] = pct(ratio, 0.1);
    state.counters["ratio_p90"] = pct(ratio, 0.9);
}
BENCHMARK(BM_LoadFileVsLibxml2)->DenseRange(0, 3)->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCH_FAILING_MAIN()
