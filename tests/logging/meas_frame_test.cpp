// Measurement frames and file pieces: the exact vectors of the format, frame sizing and time
// stamps, and random files of every record layout decoded by the independent reference decoder
// tools/measdump.py, bit for bit; damaged files are reported at the right offset.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "logging/store/meas_file_internal.h"
#include "logging/store/meas_frame.h"
#include "tests/frame/command_output.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Tokens are split at white space and read as base 16, so vectors can be written as in a hex dump.
// A token that is not hexadecimal makes std::stoul throw, and a value above FF would lose its
// upper bits in the cast.
Bytes hex(const char* text) {
    Bytes out;
    std::istringstream in(text);
    std::string tok;
    while (in >> tok) {
        out.push_back(static_cast<uint8_t>(std::stoul(tok, nullptr, 16)));
    }
    return out;
}

// The output is sized for the worst case, one control byte in front of each 128 literal bytes: 200
// different bytes need 202, and the buffer has 200 + 1 + 2 = 203. The result is cut to the
// returned length, so a refused input gives an empty vector. The size is passed as 16 bits, which
// limits what a caller may pass.
Bytes pack(const Bytes& in) {
    Bytes out(in.size() + in.size() / 128 + 2);
    const uint16_t n = MeasFrame_packBits(in.data(), out.data(), static_cast<uint16_t>(in.size()));
    out.resize(n);
    return out;
}

// Puts the records, recodes and finishes the frame; the finished frame's bytes.
Bytes frameOf(MeasFrame* f, uint8_t id, const std::vector<Bytes>& records) {
    // The records go in first because the recode works on the frame as a whole. All of them must
    // have the size of records[0], the only size the recode is told.
    for (const Bytes& r : records) {
        EXPECT_NE(MeasFrame_put(f, r.data(), static_cast<uint32_t>(r.size())),
                  MEASFRAME_PUT_REFUSED);
    }
    uint32_t first = 0, last = 0;
    EXPECT_EQ(
        MeasFrame_recode_for_V5_V6(f, static_cast<uint32_t>(records[0].size()), &first, &last), 0);
    uint8_t* buf = nullptr;
    uint32_t len = 0, raw = 0, packed = 0;
    // The finished frame comes back in a heap buffer that the caller owns and releases with
    // free(). Afterwards the frame is empty, so the same MeasFrame can be filled again;
    // SameFramesAsTheBytewiseCoder relies on that.
    EXPECT_EQ(MeasFrame_get(f, id, &buf, &len, &raw, &packed), 0);
    Bytes out(buf, buf + len);
    free(buf);
    return out;
}

// A control byte of 0 to 127 announces that many plus one literal bytes; 80 to FF hex means a run
// of 2 minus the signed value. The longest run is therefore 130 (control 80) and the shortest 3
// (control FF). Two equal bytes stay literal. 300 equal bytes split as 40 + 130 + 130: the short
// piece comes first, with control 2 - 40 = -38 = DA.
TEST(MeasFramePack, ExactRuns) {
    struct Case {
        Bytes in;
        const char* packed;
    } cases[] = {
        {Bytes(300, 0x07), "DA 07 80 07 80 07"},
        {Bytes(131, 0x09), "00 09 80 09"},
        {Bytes(3, 0x05), "FF 05"},
        {hex("01 01 02"), "02 01 01 02"},
        {hex("42"), "00 42"},
        {Bytes(130, 0x01), "80 01"},
        {Bytes(2, 0x01), "01 01 01"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pack(c.in), hex(c.packed)) << c.packed;
    }
    // A literal is at most 128 bytes.
    Bytes ramp(200);
    for (size_t i = 0; i < ramp.size(); ++i) {
        ramp[i] = static_cast<uint8_t>(i);
    }
    // 200 distinct bytes become a literal of 128 (control 127 at index 0) and one of 72 (control
    // 71 at index 129): 1 + 128 + 1 + 72 = 202 bytes.
    const Bytes p = pack(ramp);
    ASSERT_EQ(p.size(), 202u);
    EXPECT_EQ(p[0], 127);
    EXPECT_EQ(p[129], 71);
    // Longer inputs than the packer's work area are refused, not overrun.
    Bytes big(MEASFRAME_PACK_MAX + 1, 0);
    Bytes out(big.size() * 2);
    EXPECT_EQ(MeasFrame_packBits(big.data(), out.data(), static_cast<uint16_t>(big.size())), 0);
}

// The packer and the frame coder as first written, byte by byte: the word-at-a-time versions
// must give the very same bytes, since files already written are read by the same decoders.
Bytes referencePack(const Bytes& src) {
    // The input must hold at least one byte, because the run table is filled starting from its
    // last entry.
    const uint32_t n = static_cast<uint32_t>(src.size());
    std::vector<uint8_t> run(n);
    run[n - 1] = 1;
    // run[i] is the number of equal bytes from i onwards, counted from the end and restarted at 1
    // after 130. That is why the odd piece of a long run lands at its front: for 131 equal bytes
    // run[1] is 130 and run[0] is 1, so the output is a literal of one byte and then a full run.
    for (uint32_t i = n - 1; i-- > 0;) {
        run[i] =
            (src[i] == src[i + 1] && run[i + 1] < 130) ? static_cast<uint8_t>(run[i + 1] + 1) : 1;
    }
    Bytes out;
    uint32_t i = 0;
    while (i < n) {
        if (run[i] >= 3) {
            // The length is written as 2 - run: 3 gives FF, 130 gives 80. Shorter runs never get
            // here, since 2 - 2 = 0 would read as a literal of one byte.
            out.push_back(static_cast<uint8_t>(2 - static_cast<int>(run[i])));
            out.push_back(src[i]);
            i += run[i];
        } else {
            // The literal grows until a run of three or more starts, the input ends or 128 bytes
            // are reached. Pairs are taken along. The branch is entered only with run[i] below 3,
            // so c is at least 1 and c - 1 cannot go below zero.
            uint32_t c = 0;
            while (i + c < n && run[i + c] < 3 && c < 128) {
                ++c;
            }
            out.push_back(static_cast<uint8_t>(c - 1));
            out.insert(out.end(), src.begin() + i, src.begin() + i + c);
            i += c;
        }
    }
    return out;
}

// Builds a factor-1 frame in the order time differences, column order, packing, header. The header
// is the block id, the record count in one byte and the packed length with its high byte first, so
// there can be at most 255 records. The work is done on a copy, as the caller's records keep their
// absolute stamps.
Bytes referenceFrame(uint8_t id, const std::vector<Bytes>& records) {
    const uint32_t n = static_cast<uint32_t>(records.size());
    const uint32_t rs = static_cast<uint32_t>(records[0].size());
    std::vector<Bytes> recs = records;
    // Starting from 0 makes the first difference equal to the absolute stamp, which gives a
    // decoder its starting point in each frame.
    uint32_t prev = 0;
    for (Bytes& r : recs) {
        const uint32_t t =
            (uint32_t{r[0]} << 24) | (uint32_t{r[1]} << 16) | (uint32_t{r[2]} << 8) | r[3];
        // Unsigned subtraction is modulo 2^32, so a stamp that wraps still gives the small forward
        // step: 00000010 - FFFFFFF0 = 20 hex.
        const uint32_t d = t - prev;
        prev = t;
        r[0] = static_cast<uint8_t>(d >> 24);
        r[1] = static_cast<uint8_t>(d >> 16);
        r[2] = static_cast<uint8_t>(d >> 8);
        r[3] = static_cast<uint8_t>(d);
    }
    Bytes work(n * rs);
    // Byte b of all records is stored side by side. Bytes that change little from record to
    // record, such as the upper bytes of the time differences, then form runs that the packer can
    // shorten.
    for (uint32_t b = 0; b < rs; ++b) {
        for (uint32_t r = 0; r < n; ++r) {
            work[b * n + r] = recs[r][b];
        }
    }
    const Bytes packed = referencePack(work);
    Bytes out = {id, static_cast<uint8_t>(n), static_cast<uint8_t>(packed.size() >> 8),
                 static_cast<uint8_t>(packed.size())};
    out.insert(out.end(), packed.begin(), packed.end());
    return out;
}

TEST(MeasFramePack, SameBytesAsTheBytewiseCoder) {
    std::mt19937 rng(11);
    // Inputs built from runs: each entry gives run lengths, repeated to the input's length.
    struct Case {
        const char* what;
        // The lengths are used in turn, over and over, and the last run is cut so that the input
        // has exactly the given length.
        std::vector<uint32_t> runs;
        uint32_t length;
    } cases[] = {
        {"all equal", {MEASFRAME_PACK_MAX}, MEASFRAME_PACK_MAX},
        {"single bytes", {1}, 1000},
        {"pairs", {2}, 999},
        {"triples", {3}, 1000},
        {"short mixes", {1, 2, 1, 3, 2, 2, 1}, 2000},
        {"around a piece", {129, 1, 130, 2, 131, 1, 132, 2, 133}, MEASFRAME_PACK_MAX},
        {"two pieces", {259, 260, 261, 262, 263}, MEASFRAME_PACK_MAX},
        {"literal limit", {127, 1, 1, 1, 128, 2, 1}, 3000},
        {"word edges", {7, 8, 9, 15, 16, 17}, 1000},
        {"one", {1}, 1},
        {"two", {2}, 2},
    };
    for (const Case& c : cases) {
        // Variant 0 uses the run lengths as listed, variant 1 stretches each by 0 to 2 bytes, and
        // variant 2 keeps the lengths but gives about a quarter of the runs the value of the one
        // before, so that they merge into longer runs.
        for (int variant = 0; variant < 3; ++variant) {
            Bytes in;
            uint8_t v = 0;
            for (size_t k = 0; in.size() < c.length; ++k) {
                // Neighbouring runs differ; variant 2 lets some of them join.
                v = static_cast<uint8_t>(variant == 2 && rng() % 4 == 0 ? v : v + 1 + rng() % 3);
                const uint32_t len = c.runs[k % c.runs.size()] + (variant == 1 ? rng() % 3 : 0);
                // The insertion is capped at what is still lacking; an overshoot would push the
                // inputs of MEASFRAME_PACK_MAX bytes past the limit, where the packer refuses
                // them.
                in.insert(in.end(), std::min<size_t>(len, c.length - in.size()), v);
            }
            EXPECT_EQ(pack(in), referencePack(in)) << c.what << " variant " << variant;
        }
    }
    // Random inputs of every length with bytes from small alphabets, so that runs of every
    // length meet literals of every length.
    for (int k = 0; k < 3000; ++k) {
        // The length is 1 to MEASFRAME_PACK_MAX: zero is left out because referencePack needs a
        // byte to start from, and more would be refused by the packer.
        const uint32_t len = 1 + rng() % MEASFRAME_PACK_MAX;
        const uint32_t alphabet = 1 + rng() % 4;
        // The chance in percent that a byte repeats the one before. Near 0 the input is mostly
        // fresh draws, near 99 it is mostly long runs; with an alphabet of 1 each draw gives 0, so
        // the input is nearly constant whatever this is.
        const uint32_t stay = rng() % 100;
        Bytes in(len);
        uint8_t v = static_cast<uint8_t>(rng());
        for (uint8_t& b : in) {
            if (rng() % 100 >= stay) {
                v = static_cast<uint8_t>(rng() % alphabet);
            }
            b = v;
        }
        ASSERT_EQ(pack(in), referencePack(in)) << "random input " << k << " of " << len;
    }
}

TEST(MeasFrameCode, SameFramesAsTheBytewiseCoder) {
    std::mt19937 rng(12);
    // Record sizes around the word and tile widths, record counts around the tile height.
    const uint32_t sizes[] = {4, 5, 7, 8, 9, 12, 15, 16, 17, 23, 64, 100, 164, 165, 1000, 4096};
    for (uint32_t rs : sizes) {
        MeasFrame* f = MeasFrame_alloc(64, 4096, rs, 1);
        ASSERT_NE(f, nullptr);
        // maxRecords is added to the list so that the completely full frame is tried for each
        // size. The larger counts are clamped to it below: with 4096-byte records only one fits in
        // 4096 bytes, and all entries become 1.
        const uint32_t counts[] = {1, 2, 7, 8, 9, 15, 16, 17, 31, 63, 64, f->maxRecords};
        for (uint32_t count : counts) {
            count = std::min(count, f->maxRecords);
            std::vector<Bytes> records;
            uint32_t ts = rng();
            for (uint32_t r = 0; r < count; ++r) {
                // About a third of the steps are zero, so that equal stamps, and with them zero
                // differences, are common. The start is random over the full 32 bits.
                ts += rng() % 3 == 0 ? 0 : rng() % 5000;
                Bytes rec(rs);
                rec[0] = static_cast<uint8_t>(ts >> 24);
                rec[1] = static_cast<uint8_t>(ts >> 16);
                rec[2] = static_cast<uint8_t>(ts >> 8);
                rec[3] = static_cast<uint8_t>(ts);
                for (uint32_t i = 4; i < rs; ++i) {
                    // A third of the bytes are random. The others depend only on i / 4 and r / 8,
                    // so they stay equal over eight records and give runs once the columns are
                    // side by side.
                    rec[i] = rng() % 3 == 0 ? static_cast<uint8_t>(rng())
                                            : static_cast<uint8_t>(i / 4 + r / 8);
                }
                records.push_back(rec);
            }
            EXPECT_EQ(frameOf(f, 3, records), referenceFrame(3, records))
                << rs << " bytes x " << count;
        }
        EXPECT_EQ(MeasFrame_free(f), 0);
    }
}

TEST(MeasFrameCode, ExampleFrames) {
    MeasFrame* f = MeasFrame_alloc(64, 4096, 6, 1);
    ASSERT_NE(f, nullptr);
    // The stamps 1000 and 1010 hex become 1000 and 10. In column order the data is 00 00 00 00 10
    // 00 00 10 01 01 02 03: a run of four zeros (FE 00) and a literal of eight (07 ...). That is 2
    // + 9 = 11 bytes, the 00 0B of the header after id 05 and count 02.
    EXPECT_EQ(frameOf(f, 5, {hex("00 00 10 00 01 02"), hex("00 00 10 10 01 03")}),
              hex("05 02 00 0B FE 00 07 10 00 00 10 01 01 02 03"));
    EXPECT_EQ(MeasFrame_free(f), 0);

    MeasFrame* g = MeasFrame_alloc(64, 4096, 8, 2);
    ASSERT_NE(g, nullptr);
    // Each 8-byte record holds a stamp and two sub-samples of one 2-byte value. The frame has to
    // be told this split before the recode can reorder the bytes within a sub-sample.
    ASSERT_EQ(MeasFrame_HSL_calc_IndexTranslation(g, 0, 1, 0), 0);
    // The count is 04, two records times factor 2. The four values 1122, 3344, 5566 and 7788 are
    // treated as one series over both records: first their high bytes 11 33 55 77, then their low
    // bytes 22 44 66 88.
    EXPECT_EQ(frameOf(g, 5, {hex("00 00 01 00 11 22 33 44"), hex("00 00 01 10 55 66 77 88")}),
              hex("05 04 00 0F FE 00 0B 01 00 00 10 11 33 55 77 22 44 66 88"));
    EXPECT_EQ(MeasFrame_free(g), 0);
}

// The capacity is held down by the 64-record limit, by the 4096 bytes and by the count byte, which
// carries records times factor. 100-byte records stop at 4096 / 100 = 40 and 8-byte ones at 64.
// 804-byte records with factor 200 stop at one, although five would fit in the bytes. A record of
// 5000 bytes never fits, yet the allocation succeeds with a capacity of 0.
TEST(MeasFrameCode, Sizing) {
    struct Case {
        uint32_t recSize, factor, records, countByte;
    } cases[] = {
        {100, 1, 40, 40},           {8, 1, 64, 64},
        {4 + 10 * 2, 10, 20, 200},  {4 + 2 * 2, 2, 64, 128},
        {4 + 200 * 4, 200, 1, 200}, {5000, 1, 0, 0},
    };
    for (const Case& c : cases) {
        MeasFrame* f = MeasFrame_alloc(64, 4096, c.recSize, c.factor);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->maxRecords, c.records) << c.recSize << " f" << c.factor;
        Bytes rec(c.recSize, 0);
        int r = MEASFRAME_PUT_STORED;
        uint32_t n = 0;
        // The put that takes the last free place returns FULL, not STORED, and its record is in
        // the frame; hence n counts everything but refusals. The limit of 1000 only ends the loop
        // if FULL never comes.
        while (r == MEASFRAME_PUT_STORED && n < 1000) {
            r = MeasFrame_put(f, rec.data(), c.recSize);
            n += r != MEASFRAME_PUT_REFUSED;
        }
        EXPECT_EQ(n, c.records);
        EXPECT_EQ(r, c.records == 0 ? MEASFRAME_PUT_REFUSED : MEASFRAME_PUT_FULL);
        if (c.records != 0) {
            EXPECT_EQ(MeasFrame_put(f, rec.data(), c.recSize), MEASFRAME_PUT_REFUSED);
            // A frame that still holds records is not released: the call returns 3 and f stays
            // usable, as the next lines show. Only after MeasFrame_get has emptied it does the
            // free below return 0.
            EXPECT_EQ(MeasFrame_free(f), 3);
            MeasFrame_recode_for_V5_V6(f, c.recSize, nullptr, nullptr);
            uint8_t* buf = nullptr;
            uint32_t len = 0;
            MeasFrame_get(f, 1, &buf, &len, nullptr, nullptr);
            ASSERT_NE(buf, nullptr);
            EXPECT_EQ(buf[1], c.countByte);
            free(buf);
        }
        EXPECT_EQ(MeasFrame_free(f), 0);
    }
}

TEST(MeasFrameCode, TimeStampsAndEmptyFrames) {
    MeasFrame* f = MeasFrame_alloc(64, 4096, 4, 1);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(MeasFrame_getAgeTS(f), 0u);
    // Both outputs start with values that cannot be right, so the checks prove that the call on an
    // empty frame really sets them to null and 0.
    uint8_t* buf = reinterpret_cast<uint8_t*>(1);
    uint32_t len = 99;
    EXPECT_EQ(MeasFrame_get(f, 1, &buf, &len, nullptr, nullptr), 0);
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(len, 0u);
    // Equal stamps give 0, a wrap past 2^32 the modulo difference; the first keeps its value.
    const Bytes a = hex("FF FF FF F0"), b = hex("FF FF FF F0"), c = hex("00 00 00 10");
    MeasFrame_put(f, a.data(), 4);
    MeasFrame_put(f, b.data(), 4);
    MeasFrame_put(f, c.data(), 4);
    // The records start 4 bytes into data. The stamps are already turned into differences when a
    // record is put, before any recode.
    EXPECT_EQ(Bytes(f->data + 4, f->data + 16), hex("FF FF FF F0 00 00 00 00 00 00 00 20"));
    uint32_t first = 0, last = 0;
    MeasFrame_recode_for_V5_V6(f, 4, &first, &last);
    // The recode reports the absolute first and last stamps, although the frame itself holds only
    // differences after the first record.
    EXPECT_EQ(first, 0xFFFFFFF0u);
    EXPECT_EQ(last, 0x10u);
    MeasFrame_get(f, 1, &buf, &len, nullptr, nullptr);
    free(buf);
    // After a finish the first record carries its absolute stamp again.
    const Bytes d = hex("00 00 00 30");
    MeasFrame_put(f, d.data(), 4);
    EXPECT_EQ(Bytes(f->data + 4, f->data + 8), d);
    // A single record of a factor-1 block is not reordered.
    MeasFrame_recode_for_V5_V6(f, 4, nullptr, nullptr);
    MeasFrame_get(f, 9, &buf, &len, nullptr, nullptr);
    // The record 00 00 00 30 packs to a run of three zeros (FF 00) and a literal of one (00 30), 4
    // bytes in all.
    EXPECT_EQ(Bytes(buf, buf + len), hex("09 01 00 04 FF 00 00 30"));
    free(buf);
    EXPECT_EQ(MeasFrame_free(f), 0);
    // A translation table that does not describe the record is refused.
    MeasFrame* g = MeasFrame_alloc(64, 4096, 4 + 2 * 6, 2);
    // With factor 2 each sub-sample has (16 - 4) / 2 = 6 bytes. One 4-byte value covers only 4 of
    // them and is refused with 1; adding one 2-byte value makes 6. The refusal leaves the frame
    // fit for another try.
    EXPECT_EQ(MeasFrame_HSL_calc_IndexTranslation(g, 1, 0, 0), 1);
    EXPECT_EQ(MeasFrame_HSL_calc_IndexTranslation(g, 1, 1, 0), 0);
    EXPECT_EQ(MeasFrame_free(g), 0);
}

TEST(MeasFileHeader, ExampleHeaders) {
    MeasFileHeaderInfo info{0x1234, 1, 2, 1, 3, 0, 7};
    uint8_t h[MEASFILE_HEADER_LEN];
    meas_file_header(h, info, nullptr);
    // The header begins with its own length, 002A = 42. The CRC is at bytes 20 and 21, followed by
    // the complement of the first info field and the field itself: ED CB is the inverse of 12 34.
    // Numbers are stored high byte first.
    EXPECT_EQ(Bytes(h, h + 42),
              hex("00 2A 4D 65 61 73 44 61 74 61 20 76 36 2E 30 00 00 00 00 06 80 0D ED CB 12 34 "
                  "00 01 00 02 00 01 03 00 00 00 00 00 00 00 00 07"));
    // The creation time does not enter the CRC.
    const uint8_t when[6] = {0x26, 0x12, 0x26, 0x14, 0x39, 0x05};
    meas_file_header(h, info, when);
    EXPECT_EQ(h[20], 0x80);
    EXPECT_EQ(h[21], 0x0D);
    EXPECT_EQ(Bytes(h + 34, h + 40), Bytes(when, when + 6));

    MeasFileHeaderInfo ones{0, 1, 1, 1, 1, 0, 1};
    meas_file_header(h, ones, nullptr);
    EXPECT_EQ(Bytes(h + 22, h + 26), hex("FF FF 00 00"));

    uint8_t bcd[6] = {};
    ASSERT_TRUE(meas_file_bcdTime(1798295945, bcd));  // 2026-12-26 14:39:05 UTC
    EXPECT_EQ(Bytes(bcd, bcd + 6), Bytes(when, when + 6));
    // The sum is the 42-byte header, 3 descriptors of 9 bytes, and the meta blocks with 6 bytes of
    // header each: configuration 6 + 100, start stamp 6 + 4, car identification 6 + 36 and, only
    // with the flag set, time master 6 + 12.
    EXPECT_EQ(meas_file_headerSize(3, 100, true), 42u + 27 + 106 + 10 + 42 + 18);
    EXPECT_EQ(meas_file_headerSize(3, 100, false), 42u + 27 + 106 + 10 + 42);
    uint8_t meta[6];
    EXPECT_FALSE(meas_file_metaHeader(meta, 8, 1));
    EXPECT_FALSE(meas_file_metaHeader(meta, 0, 1));
    uint8_t car[MEASFILE_CARID_PAYLOAD_LEN];
    // The text field starts at byte 4 and takes 30 characters; the 40 given here are cut, and the
    // two bytes after the field stay 0.
    meas_file_carIdPayload(car, "0123456789012345678901234567890123456789");
    EXPECT_EQ(car[3], 1);
    EXPECT_EQ(car[4 + 29], '9');
    EXPECT_EQ(car[4 + 30], 0);
    EXPECT_EQ(car[35], 0);
}

// ---- Round trip through the reference decoder ---------------------------------------------

struct Layout {
    uint8_t id;
    uint32_t factor;
    uint16_t q4, q2, q1;          // sub-sample blocks
    std::vector<uint32_t> items;  // factor-1 blocks: item sizes
    // The 4 stamp bytes plus the values. With a factor above 1 the items are ignored: factor 2
    // with q4, q2 and q1 of 1 gives 4 + 2 * 7 = 18. Otherwise the item sizes are summed, so {2, 4}
    // gives 10.
    uint32_t recSize() const {
        if (factor > 1) {
            return 4 + factor * (4u * q4 + 2u * q2 + q1);
        }
        uint32_t s = 4;
        for (uint32_t i : items) {
            s += i;
        }
        return s;
    }
};

std::string tempDir() {
    char tmpl[] = "/tmp/measframe_XXXXXX";
    const char* d = mkdtemp(tmpl);
    return d != nullptr ? d : "/tmp";
}

void writeFile(const std::string& path, const Bytes& b) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

void append(Bytes& b, const uint8_t* p, size_t n) {
    b.insert(b.end(), p, p + n);
}

// Standard error is joined to the output, so a warning or traceback from the script also breaks an
// exact comparison.
std::string measdump(const std::string& args) {
    return runCommandOutput("python3 " DL_SOURCE_DIR "/tools/measdump.py " + args + " 2>&1");
}

// A file of every layout with random records (value patterns with runs, so that both codes of
// the packer appear); its expected "--records" lines.
struct TestFile {
    Bytes bytes;
    std::string expected;
    std::string layoutArgs;
    // Entry i here and entry i of frameLines describe the same frame, in file order.
    std::vector<size_t> frameOffsets;
    std::vector<std::string> frameLines;  // the expected "--records" lines of each frame
};

// Writes the pieces in file order: header, one descriptor per layout, four meta blocks, then the
// frames of one layout after another. DamagedFilesAreReadUpToTheDamage computes its offsets from
// this order, so the configuration must stay the first meta block.
TestFile makeFile(std::mt19937& rng, const std::vector<Layout>& layouts, int recordsPerBlock) {
    TestFile tf;
    MeasFileHeaderInfo info{0xBEEF, 3, 4, 1, static_cast<uint8_t>(layouts.size()), 0, 0x1234};
    uint8_t h[MEASFILE_HEADER_LEN];
    const uint8_t when[6] = {0x26, 0x12, 0x26, 0x14, 0x39, 0x05};
    meas_file_header(h, info, when);
    append(tf.bytes, h, sizeof h);
    for (const Layout& l : layouts) {
        uint8_t d[MEASFILE_DESCR_LEN];
        meas_file_blockDescr(d, l.id, l.recSize());
        append(tf.bytes, d, sizeof d);
        // The descriptor is given only the id and the record size, so the split of a sub-sample
        // into 4-, 2- and 1-byte values has to reach the decoder on the command line.
        if (l.factor > 1) {
            tf.layoutArgs += " --layout " + std::to_string(l.id) + "=" + std::to_string(l.q4) +
                             "," + std::to_string(l.q2) + "," + std::to_string(l.q1);
        }
    }
    const std::string cfg = "<fnx>configuration text</fnx>";
    uint8_t mh[MEASFILE_META_HDR_LEN];
    meas_file_metaHeader(mh, MEASFILE_META_CONFIG, static_cast<uint32_t>(cfg.size()));
    append(tf.bytes, mh, sizeof mh);
    append(tf.bytes, reinterpret_cast<const uint8_t*>(cfg.data()), cfg.size());
    meas_file_metaHeader(mh, MEASFILE_META_START_TS, 4);
    append(tf.bytes, mh, sizeof mh);
    const uint8_t st[4] = {0, 0, 0x10, 0};
    append(tf.bytes, st, 4);
    uint8_t car[MEASFILE_CARID_PAYLOAD_LEN];
    meas_file_carIdPayload(car, "CAR_7");
    meas_file_metaHeader(mh, MEASFILE_META_CARID, sizeof car);
    append(tf.bytes, mh, sizeof mh);
    append(tf.bytes, car, sizeof car);
    uint8_t tm[MEASFILE_TIMEMASTER_PAYLOAD_LEN];
    meas_file_timeMasterPayload(tm, 0x11223344, 5, 0xCAFE);
    meas_file_metaHeader(mh, MEASFILE_META_TIMEMASTER, sizeof tm);
    append(tf.bytes, mh, sizeof mh);
    append(tf.bytes, tm, sizeof tm);
    EXPECT_EQ(tf.bytes.size(), meas_file_headerSize(static_cast<uint32_t>(layouts.size()),
                                                    static_cast<uint32_t>(cfg.size()), true));

    std::ostringstream expect;
    for (const Layout& l : layouts) {
        const uint32_t rs = l.recSize();
        MeasFrame* f = MeasFrame_alloc(MEASFRAME_MAX_RECORDS, MEASFRAME_MAX_BYTES, rs, l.factor);
        EXPECT_NE(f, nullptr);
        if (l.factor > 1) {
            EXPECT_EQ(MeasFrame_HSL_calc_IndexTranslation(f, l.q4, l.q2, l.q1), 0);
        }
        uint32_t ts = rng() | 0xF0000000u;  // close to the wrap
        std::string pending;
        // Closes the current frame and notes where it starts, which must happen before its bytes
        // are appended. An empty frame gives a null buffer and adds nothing, so the last call
        // after the loop does no harm if the frame was just flushed.
        auto flush = [&] {
            MeasFrame_recode_for_V5_V6(f, rs, nullptr, nullptr);
            uint8_t* buf = nullptr;
            uint32_t len = 0;
            MeasFrame_get(f, l.id, &buf, &len, nullptr, nullptr);
            if (buf != nullptr) {
                tf.frameOffsets.push_back(tf.bytes.size());
                tf.frameLines.push_back(pending);
                pending.clear();
                append(tf.bytes, buf, len);
                free(buf);
            }
        };
        for (int n = 0; n < recordsPerBlock; ++n) {
            ts += (rng() % 4 == 0) ? 0 : static_cast<uint32_t>(rng() % 20000);
            Bytes rec(rs);
            rec[0] = static_cast<uint8_t>(ts >> 24);
            rec[1] = static_cast<uint8_t>(ts >> 16);
            rec[2] = static_cast<uint8_t>(ts >> 8);
            rec[3] = static_cast<uint8_t>(ts);
            // Mode 0 gives random bytes, mostly literals. Modes 1 and 2 give a pattern that
            // depends only on the byte's place, so successive records of one mode are equal and
            // form runs in column order.
            const uint32_t mode = rng() % 3;
            for (uint32_t i = 4; i < rs; ++i) {
                rec[i] =
                    mode == 0 ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>(i / 7 + mode);
            }
            // The line carries the absolute stamp twice, in decimal and as the first four hex
            // bytes, so it matches only if the decoder has undone the differences.
            std::string line = std::to_string(l.id) + " " + std::to_string(ts) + " ";
            for (uint8_t b : rec) {
                char x[3];
                snprintf(x, sizeof x, "%02x", b);
                line += x;
            }
            line += "\n";
            expect << line;
            pending += line;
            // The record's line is already in pending at this point; otherwise a flush here would
            // file the frame without its last record. Besides full frames, about one put in 50
            // closes the frame early, which gives frames of many different sizes.
            if (MeasFrame_put(f, rec.data(), rs) == MEASFRAME_PUT_FULL || rng() % 50 == 0) {
                flush();
            }
        }
        flush();
        EXPECT_EQ(MeasFrame_free(f), 0);
    }
    tf.expected = expect.str();
    return tf;
}

TEST(MeasFileDecoder, RandomRecordsOfEveryLayoutRoundTrip) {
    const std::string dir = tempDir();
    std::mt19937 rng(25);
    const std::vector<Layout> layouts = {
        {1, 1, 0, 0, 0, {2}},
        {2, 1, 0, 0, 0, {4, 4, 2, 1, 1, 2}},
        {3, 1, 0, 0, 0, std::vector<uint32_t>(40, 4)},
        {4, 1, 0, 0, 0, std::vector<uint32_t>(1000, 4)},  // record of 4004 bytes: one per frame
        {5, 2, 1, 1, 1, {}},
        {6, 10, 0, 2, 0, {}},
        {7, 20, 2, 0, 3, {}},
        {8, 100, 1, 0, 0, {}},
        {9, 200, 1, 1, 0, {}},
        {254, 1, 0, 0, 0, {1}},
    };
    const TestFile tf = makeFile(rng, layouts, 300);
    const std::string path = dir + "/A0304123.401";
    writeFile(path, tf.bytes);
    EXPECT_EQ(measdump(path + " --records" + tf.layoutArgs), tf.expected);

    // The readable dump names the header and the meta blocks.
    const std::string dump = measdump(path);
    EXPECT_NE(dump.find("header: version 6 crc 0x"), std::string::npos) << dump.substr(0, 400);
    EXPECT_NE(dump.find("abslap 4660 created 2026-12-26 14:39:05"), std::string::npos);
    EXPECT_NE(dump.find("meta 3 (car identification, 36 bytes): 1 1 'CAR_7'"), std::string::npos);
    EXPECT_NE(dump.find("meta 7 (time master, 12 bytes): master 0x11223344 boot 5 logger "
                        "0x0000CAFE"),
              std::string::npos);
    // CSV with item sizes.
    const std::string csvPath = dir + "/out.csv";
    // The item sizes of block 2 must add up to its 14 data bytes. With --csv the rows go to the
    // file and nothing is printed.
    EXPECT_EQ(measdump(path + " --items 2=4,4,2,1,1,2 --csv " + csvPath), "");
    std::ifstream csvIn(csvPath);
    std::string first, second;
    std::getline(csvIn, first);
    std::getline(csvIn, second);
    EXPECT_EQ(first, "block,timestamp,seconds,values");
    EXPECT_EQ(second.rfind("1,", 0), 0u);
    // A reader that stops early (head) ends the dump quietly.
    const std::string piped =
        runCommandOutput("(python3 " DL_SOURCE_DIR "/tools/measdump.py " + path + " --records" +
                         tf.layoutArgs + " 2>" + dir + "/pipe.err; echo $? >" + dir +
                         "/pipe.status) | head -c 100 >/dev/null; "
                         "cat " +
                         dir + "/pipe.err " + dir + "/pipe.status");
    // Nothing on standard error, then the status: 141 is 128 + 13, the shell's number for an end
    // by SIGPIPE. The status goes through a file because the pipeline itself would report that of
    // head.
    EXPECT_EQ(piped, "141\n");
    // The decoder's own CRC gives the model's check value.
    EXPECT_EQ(runCommandOutput("cd " DL_SOURCE_DIR "/tools && python3 -c \"import measdump; "
                               "print(hex(measdump.crc16_mcrf4xx(b'123456789')))\""),
              "0x6f91\n");
    std::system(("rm -rf " + dir).c_str());
}

// What measdump prints on standard output and on standard error, and its exit status.
struct DumpResult {
    std::string out;
    std::string err;
    // Stays -1 if the status line is not found in the output.
    int status = -1;
};

DumpResult measdumpSplit(const std::string& dir, const std::string& args) {
    const std::string errPath = dir + "/stderr";
    DumpResult r;
    // The shell appends the exit status as a last line to standard output, while standard error
    // goes to a file that each call overwrites.
    r.out = runCommandOutput("python3 " DL_SOURCE_DIR "/tools/measdump.py " + args + " 2>" +
                             errPath + "; echo \"status=$?\"");
    // The search runs from the end, so the same word inside the dump cannot be taken for the
    // status. The line is then cut off, leaving only what the script printed.
    const size_t at = r.out.rfind("status=");
    if (at != std::string::npos) {
        r.status = std::stoi(r.out.substr(at + 7));
        r.out.resize(at);
    }
    std::ifstream in(errPath);
    r.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return r;
}

size_t lineCount(const std::string& s) {
    return static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
}

// A cut or damaged file (what a power cut or a full drive leaves) is read up to the damage:
// every whole frame before it comes out as usual, then one line says where and why reading
// stopped, with exit status 3.
TEST(MeasFileDecoder, DamagedFilesAreReadUpToTheDamage) {
    const std::string dir = tempDir();
    std::mt19937 rng(7);
    const std::vector<Layout> layouts = {{1, 1, 0, 0, 0, {2, 4}}, {2, 2, 1, 0, 0, {}}};
    const TestFile tf = makeFile(rng, layouts, 100);
    // With three frames there is a whole one before the damaged second frame, and the last frame
    // is a different one from the second.
    ASSERT_GE(tf.frameOffsets.size(), 3u);
    const size_t fr = tf.frameOffsets[1];
    const size_t lastFr = tf.frameOffsets.back();
    // Bytes 2 and 3 of a frame header are the packed length, high byte first; the payload follows
    // at byte 4.
    const uint16_t plen = static_cast<uint16_t>((tf.bytes[fr + 2] << 8) | tf.bytes[fr + 3]);
    const size_t metas = 4;  // configuration, start time stamp, car identification, time master
    auto cut = [&](size_t n) { return Bytes(tf.bytes.begin(), tf.bytes.begin() + long(n)); };
    struct Case {
        const char* what;
        Bytes bytes;
        // Begins with the offset as a number, which is read back below to tell whether the header
        // was accepted. Empty means that the place of the stop is left open.
        std::string message;  // after "stopped at offset "
        size_t wholeFrames;   // frames read before the damage
        size_t metaBlocks;
        bool exactFrames = true;  // false: the damage may show only after the damaged frame
    };
    std::vector<Case> cases;
    cases.push_back({"empty", Bytes{}, "0: file ends inside the 42-byte header", 0, 0});
    cases.push_back({"cut in header", cut(30), "30: file ends inside the 42-byte header", 0, 0});
    cases.push_back(
        {"cut in descriptor", cut(45), "42: file ends inside block descriptor 0", 0, 0});
    cases.push_back({"cut in frame header", cut(fr + 2),
                     std::to_string(fr) + ": file ends inside a frame header", 1, metas});
    cases.push_back({"cut in frame payload", cut(fr + 4 + plen - 1),
                     std::to_string(fr) + ": frame payload of " + std::to_string(plen) +
                         " bytes runs past the end of the file (" + std::to_string(plen - 1) +
                         " left)",
                     1, metas});
    cases.push_back({"cut in the last frame", cut(tf.bytes.size() - 1),
                     std::to_string(lastFr) + ": frame payload of ", tf.frameOffsets.size() - 1,
                     metas});
    Bytes crc = tf.bytes;
    // The reader compares the CRC before it uses the counters, so the stop is reported at byte 20,
    // where the CRC is stored, and not at the changed byte 27.
    crc[27] ^= 1;  // lap counter changed behind the CRC
    cases.push_back({"header CRC", crc, "20: header CRC 0x", 0, 0});
    Bytes blk = tf.bytes;
    blk[fr] = 77;
    cases.push_back({"unknown block", blk,
                     std::to_string(fr) + ": frame of block 77, which has no descriptor", 1,
                     metas});
    Bytes len = tf.bytes;
    // The last payload byte now reads as the start of the next frame header. What the reader trips
    // over, and where, depends on the data, so this case fixes neither the message nor the exact
    // frames.
    len[fr + 3] = static_cast<uint8_t>(len[fr + 3] - 1);
    cases.push_back({"shortened packed length", len, "", 1, metas, false});
    Bytes meta = tf.bytes;
    // 42 bytes of header and 2 descriptors of 9 bytes put the first meta block at offset 60; its
    // type is the second byte.
    meta[42 + 18 + 1] = 9;  // type of the configuration meta block
    cases.push_back({"meta type", meta, "60: meta block of invalid type 9", 0, 0});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir + "/damaged";
        writeFile(path, c.bytes);
        std::string want;
        for (size_t i = 0; i < c.wholeFrames; ++i) {
            want += tf.frameLines[i];
        }
        const DumpResult r = measdumpSplit(dir, path + " --records --layout 2=1,0,0");
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_NE(r.err.find("measdump: " + path + ": stopped at offset " + c.message),
                  std::string::npos)
            << r.err;
        if (c.exactFrames) {
            EXPECT_EQ(r.out, want);
            EXPECT_NE(r.err.find("read before it: " + std::to_string(c.metaBlocks) +
                                 " meta blocks, " + std::to_string(c.wholeFrames) + " frames, " +
                                 std::to_string(lineCount(want)) + " records"),
                      std::string::npos)
                << r.err;
        } else {
            // Here only the frames before the damage are certain; the damaged one may still yield
            // some lines after them.
            EXPECT_EQ(r.out.substr(0, want.size()), want);
        }
        EXPECT_EQ(lineCount(r.err), 1u) << r.err;  // one line, no traceback
        // The readable dump and the CSV stop at the same place.
        const DumpResult dump = measdumpSplit(dir, path + " --layout 2=1,0,0");
        EXPECT_EQ(dump.status, 3);
        EXPECT_EQ(dump.err, r.err);
        // Counts the known frame offsets that the readable dump mentions, so a frame printed at a
        // wrong place is not counted.
        const size_t frames = static_cast<size_t>(
            std::count_if(tf.frameOffsets.begin(), tf.frameOffsets.end(), [&](size_t off) {
                return dump.out.find("@" + std::to_string(off) + " frame ") != std::string::npos;
            }));
        if (c.exactFrames) {
            EXPECT_EQ(frames, c.wholeFrames);
        }
        if (!c.message.empty()) {
            // A stop at 0, 20 or 30 lies within the 42-byte header, and then no header line may be
            // printed; from 42 on the dump must begin with it.
            const bool headerRead = std::stoul(c.message) >= MEASFILE_HEADER_LEN;
            EXPECT_EQ(dump.out.rfind("header: version 6", 0) == 0, headerRead) << dump.out;
        }
        const std::string csvPath = dir + "/out.csv";
        const DumpResult csv = measdumpSplit(dir, path + " --layout 2=1,0,0 --csv " + csvPath);
        EXPECT_EQ(csv.status, 3);
        EXPECT_EQ(csv.out, "");
        std::ifstream csvIn(csvPath);
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration.
        const std::string rows((std::istreambuf_iterator<char>(csvIn)),
                               std::istreambuf_iterator<char>());
        // One title row plus one row per record. The count is taken from the actual --records
        // output, so it also holds for the case without exact frames.
        EXPECT_EQ(lineCount(rows), 1 + lineCount(r.out));
    }
    // A file that cannot be opened is another failure than a damaged one.
    const DumpResult missing = measdumpSplit(dir, dir + "/nothing-here --records");
    // Status 1 stands for a file that could not be opened, 3 for one that was read up to some
    // damage; both come with a single line of message.
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(lineCount(missing.err), 1u) << missing.err;
    std::system(("rm -rf " + dir).c_str());
}

}  // namespace
