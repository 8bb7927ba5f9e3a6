// The XML reader over a generated 10 MB configuration-like text (elements with attributes)
// beside expat alone on the same text. Compare bytes_per_second.
#include <benchmark/benchmark.h>
#include <expat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "frame/xml_reader.h"

namespace {

// The text is built on the first call and kept. The benchmarks call this before their loops, so
// building it is not timed.
const std::string& document() {
    static std::string text;
    if (text.empty()) {
        text = "<?xml version=\"1.0\"?>\n<config>\n";
        char line[256];
        // The size is tested before each line, so the text ends a little above 10 MiB. Index 1
        // gives name chan_000001, id 1, count 1, offset -1, gain 1.25 and type can. The index
        // passes 65535 before the end, and the mask wraps the id so that it still fits the
        // record's uint16_t.
        for (int i = 0; text.size() < 10u * 1024 * 1024; ++i) {
            std::snprintf(line, sizeof line,
                          "  <channel name=\"chan_%06d\" id=\"%X\" count=\"%d\" offset=\"%d\" "
                          "gain=\"%d.25\" type=\"%s\"><note>n</note></channel>\n",
                          i, i & 0xFFFF, i, -i, i % 1000, i % 2 ? "can" : "analog");
            text += line;
        }
        text += "</config>\n";
    }
    return text;
}

void XMLCALL onStart(void* ud, const XML_Char*, const XML_Char** atts) {
    auto* n = static_cast<size_t*>(ud);
    // expat passes names and values alternately up to a null pointer, so a step of two counts each
    // attribute once.
    for (; *atts; atts += 2)
        ++*n;
}

void BM_expat_alone(benchmark::State& st) {
    const std::string& text = document();
    for (auto _ : st) {
        size_t attrs = 0;
        // After its final buffer an expat parser takes no more input until it is reset, so each
        // pass makes a new one and the measured time includes creating and freeing it.
        XML_Parser p = XML_ParserCreate(nullptr);
        XML_SetUserData(p, &attrs);
        XML_SetStartElementHandler(p, onStart);
        XML_Parse(p, text.data(), int(text.size()), 1);
        XML_ParserFree(p);
        benchmark::DoNotOptimize(attrs);
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(text.size()));
}

// Tokens only: scanner over the pull parser.
void BM_xml_scan_tokens(benchmark::State& st) {
    const std::string& text = document();
    for (auto _ : st) {
        XmlScan scan(text.c_str());
        XmlTok_t tok;
        size_t n = 0;
        while (scan.getTok(&tok) != XMLTOK_END_DOCUMENT)
            ++n;
        // Keeps the count, and with it the scanning, from being optimized away as unused.
        benchmark::DoNotOptimize(n);
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(text.size()));
}

// What a configuration reader does: every channel's attributes converted into a record.
void BM_xml_reader_records(benchmark::State& st) {
    const std::string& text = document();
    struct {
        char name[16];
        uint16_t id;
        uint32_t count;
        int32_t offset;
        float gain;
        int32_t type;
    } rec;
    // Made once outside the timed loop, unlike the tag parser below, whose six registrations are
    // repeated and timed for each channel.
    XmlVTabParser types(2);
    types.addPair("analog", 1);
    types.addPair("can", 2);
    for (auto _ : st) {
        XmlScan scan(text.c_str());
        XmlTok_t tok;
        size_t n = 0;
        while (scan.getTok(&tok) != XMLTOK_END_DOCUMENT) {
            if (tok.type != XMLTOK_START_ATTR || std::strcmp(tok.name, "channel") != 0)
                continue;
            XmlTagParser p(6);
            p.addAttribute("name", rec.name, sizeof rec.name - 1, XML_TYPE_STRING, false);
            p.addAttribute("id", &rec.id, 2, XML_TYPE_HEX, false);
            p.addAttribute("count", &rec.count, 4, XML_TYPE_UINT, false);
            p.addAttribute("offset", &rec.offset, 4, XML_TYPE_INT, false);
            p.addAttribute("gain", &rec.gain, 4, XML_TYPE_FLOAT, false);
            p.addAttributeVTab("type", &types, &rec.type, 4, false);
            // The generated channels contain a note element, so their start tag leaves content to
            // scan over before the next token is fetched.
            if (p.parse(&scan) == XMLTOK_END_START)
                scan.scanOverTag(&tok);
            ++n;
        }
        benchmark::DoNotOptimize(n);
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(text.size()));
}

}  // namespace

BENCHMARK(BM_expat_alone)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_xml_scan_tokens)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_xml_reader_records)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
