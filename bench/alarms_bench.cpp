// One alarm check pass of the display cycle over 64 alarms (8 areas of 8, half of them active,
// steady, so that the pass sends no events) beside the bare read of the same 64 condition
// channels. Compare the times per pass (goal: the alarm pass under 20 us).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "bus/gw_meas.h"
#include "display/display_data.h"
#include "display/display_eio.h"
#include "display/menu/display_alarms.h"
#include "frame/nvram_dbs.h"
#include "frame/xml_reader.h"
#include "platform/kernel/unit_root.h"
#include "platform/rtos/rtos.h"

namespace {

struct AlarmSet {
    AlarmSet() {
        char tmpl[] = "/tmp/alarms_bench_XXXXXX";
        dir = mkdtemp(tmpl);
        unitRootPrepare((dir + "/unit").c_str());
        nvram_dbs_init();
        gw_meas_ini();
        eio = std::make_unique<DisplayEIO>("c:/none.hmapp");
        text = "<Alarms>";
        for (int a = 0; a < 8; ++a) {
            text += "<AlarmArea idx=\"" + std::to_string(a) + "\">";
            for (int i = 0; i < 8; ++i) {
                text += "<Control idx=\"" + std::to_string(i) + "\" name=\"al" +
                        std::to_string(a * 8 + i) +
                        "\" template=\"Alarm\"><Var name=\"blink_mode\" type=\"UINT8\" "
                        "value=\"0\"/><AlarmInput type=\"UINT8\" adr=\"01000010\" mask=\"0\" "
                        "a=\"0\" b=\"1\" c=\"0\" d=\"0\" e=\"0\" f=\"1\"/></Control>";
            }
            text += "</AlarmArea>";
        }
        text += "</Alarms>";
        scan = std::make_unique<XmlScan>(text.c_str());
        XmlTok_t tok{};
        scan->getTok(&tok);
        set = std::make_unique<DisplayAlarms>(scan.get(), eio.get(), &channels, 8, 4);
        for (int a = 0; a < 8; ++a) {
            int i = 0;
            for (DisplayAlarmElement* e = set->area(a)->firstAlarm(); e != nullptr;
                 e = e->nextAlarm, ++i) {
                const uint8_t v = i % 2;
                e->alarmInput->putData(&v);
                inputs.push_back(e->alarmInput);
            }
        }
        set->cyclicCall();  // the first shows go out here
    }
    std::string dir;
    std::unique_ptr<DisplayEIO> eio;
    DisplayDataManager channels;
    std::string text;
    std::unique_ptr<XmlScan> scan;
    std::unique_ptr<DisplayAlarms> set;
    std::vector<DisplayData*> inputs;
};

AlarmSet& alarmSet() {
    static AlarmSet* s = new AlarmSet();  // kept to the end: the bridge's tasks outlive main
    return *s;
}

void BM_channel_reads_alone(benchmark::State& st) {
    AlarmSet& s = alarmSet();
    for (auto _ : st) {
        double sum = 0;
        for (DisplayData* d : s.inputs) {
            if (d->getMeasUpdateState() != 0) {
                double v = 0;
                d->getQuantData(v);
                sum += v;
            }
        }
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_channel_reads_alone)->Unit(benchmark::kMicrosecond);

void BM_alarm_pass_64(benchmark::State& st) {
    AlarmSet& s = alarmSet();
    for (auto _ : st) {
        s.set->cyclicCall();
    }
}
BENCHMARK(BM_alarm_pass_64)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
