// caldata: shows, patches and checks a calibration dataset file (the reference-page image of
// 123296 bytes: payload and CRC word), and writes the built-in default dataset and the layout
// table from the one calibration layout.
//
//   caldata show FILE                 EPK, stored and computed CRC, verdict
//   caldata check FILE                exit 0 when EPK and CRC are those this build accepts
//   caldata epk FILE TEXT             writes TEXT as the EPK (the CRC is left as it was)
//   caldata poke FILE OFFSET HEX      writes bytes (hex digits) at OFFSET (CRC left as it was)
//   caldata flip FILE OFFSET          inverts the byte at OFFSET (CRC left as it was)
//   caldata get FILE NAME             prints a data-page object of the layout
//   caldata set FILE NAME V0 [V1...]  writes the first elements of a numeric data-page object
//                                     (CRC left as it was)
//   caldata fixcrc FILE               recomputes and writes the CRC word
//   caldata generate DATASET TABLE [COPY...]
//                                     writes the default dataset and the CSV layout table; each
//                                     COPY gets the dataset too (files only rewritten on change)
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "frame/cal_layout.h"
#include "frame/checksum.h"
#include "frame/syslogx.h"
#include "platform/kernel/kernel.h"
#include "tools/tool_usage.h"

namespace {

// Fills data with the whole file and returns true only for exactly SERAM_DATASET_SIZE bytes. The
// other functions index the vector with layout offsets and rely on this length check instead of
// testing the size again.
bool readFile(const char* path, std::vector<uint8_t>& data) {
    FILE* f = std::fopen(path, "rb");
    if (f == nullptr) {
        std::fprintf(stderr, "caldata: cannot open %s: %s\n", path, std::strerror(errno));
        return false;
    }
    data.clear();
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        data.insert(data.end(), buf, buf + n);
    std::fclose(f);
    // A read error ends the loop just as end of file does, so a file that could only be read in
    // part is caught here by its length.
    if (data.size() != SERAM_DATASET_SIZE) {
        std::fprintf(stderr, "caldata: %s has %zu bytes, a dataset has %u\n", path, data.size(),
                     SERAM_DATASET_SIZE);
        return false;
    }
    return true;
}

// Written beside the target and renamed, so a reader never sees half a file.
bool writeFile(const std::string& path, const void* data, size_t size) {
    // The temporary name stays in the target's directory, since a rename cannot cross file
    // systems, and it carries the process id so that two runs at once do not write to the same
    // temporary file.
    std::string tmp = path + ".tmp" + std::to_string(static_cast<long>(::getpid()));
    if (!kernelWriteFileWhole(tmp, path, data, size)) {
        std::fprintf(stderr, "caldata: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

// Leaves a file that already holds exactly these bytes untouched, so its modification time stays
// as it was. A file that cannot be opened for reading, such as one that does not exist yet, goes
// straight to writeFile.
bool writeIfChanged(const std::string& path, const void* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f != nullptr) {
        // One byte more than needed is asked for, so that a longer file with the same beginning is
        // seen as different: for 100 bytes of data, a file of 120 bytes yields n = 101, not 100.
        std::vector<uint8_t> old(size + 1);
        size_t n = std::fread(old.data(), 1, size + 1, f);
        std::fclose(f);
        if (n == size && std::memcmp(old.data(), data, size) == 0)
            return true;
    }
    return writeFile(path, data, size);
}

uint16_t storedCrc(const std::vector<uint8_t>& d) {
    // The CRC word follows the payload with its low byte first: the bytes 34 12 give 0x1234. The
    // fixcrc command in main writes the same order.
    return static_cast<uint16_t>(d[SERAM_PAYLOAD_SIZE] | d[SERAM_PAYLOAD_SIZE + 1] << 8);
}
uint16_t computedCrc(const std::vector<uint8_t>& d) {
    // Covers the payload only. The CRC word lies outside the sum, so storing a new one does not
    // change the result.
    return crc16_ibm_accu(d.data(), SERAM_PAYLOAD_SIZE, 0);
}

std::string epkOf(const std::vector<uint8_t>& d) {
    const char* p = reinterpret_cast<const char*>(d.data() + SERAM_EPK_OFFSET);
    // strnlen stops at the end of the field, so an EPK without a terminating NUL comes back with
    // the full length SERAM_EPK_SIZE. cmdShow uses that length to recognise it.
    return std::string(p, strnlen(p, SERAM_EPK_SIZE));
}

const char* builtinEpk() {
    return calLayoutFind("EPKID_FOR_APP")->defText;
}

// Accepts the text only when all of it is one number. Base 0 lets the prefix choose: "480" and
// "0x1E0" both give 480, while a leading zero means octal, so "010" gives 8. *out is written only
// on success.
bool parseNumber(const char* s, uint32_t* out) {
    char* end = nullptr;
    // strtoul sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    unsigned long v = std::strtoul(s, &end, 0);
    if (errno != 0 || end == s || *end != '\0' || v > UINT32_MAX)
        return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

constexpr const char* kUsage =
    "usage: caldata show|check|fixcrc FILE\n"
    "       caldata epk FILE TEXT\n"
    "       caldata poke FILE OFFSET HEXBYTES\n"
    "       caldata flip FILE OFFSET\n"
    "       caldata get FILE NAME\n"
    "       caldata set FILE NAME VALUE...\n"
    "       caldata generate DATASET TABLE [COPY...]\n";

int usage() {
    return tool_usage::show(kUsage, false);
}

// Serves both show and check: quiet drops only the details, while the verdict lines are printed
// either way. The status is 0 only when EPK and CRC both match, and each mismatch gets its own
// line.
int cmdShow(const char* path, bool quiet) {
    std::vector<uint8_t> d;
    if (!readFile(path, d))
        return 1;
    std::string epk = epkOf(d);
    bool terminated = epk.size() < SERAM_EPK_SIZE;
    // An EPK that fills its field without a NUL is refused whatever its text is.
    bool epkOk = terminated && epk == builtinEpk();
    bool crcOk = storedCrc(d) == computedCrc(d);
    if (!quiet) {
        std::printf("file:         %s\n", path);
        // Leaves room for four output characters per EPK byte and the terminator.
        char shown[4 * SERAM_EPK_SIZE + 1];
        std::printf("EPK:          '%s'%s\n",
                    syslogx_printable(epk.data(), epk.size(), shown, sizeof shown),
                    terminated ? "" : " (not terminated)");
        std::printf("built-in EPK: '%s'\n", builtinEpk());
        std::printf("CRC stored:   0x%04X\n", storedCrc(d));
        std::printf("CRC computed: 0x%04X\n", computedCrc(d));
    }
    if (!epkOk)
        std::printf("EPK does not match\n");
    if (!crcOk)
        std::printf("wrong CRC\n");
    if (epkOk && crcOk)
        std::printf("dataset OK\n");
    return epkOk && crcOk ? 0 : 1;
}

// Overwrites bytes.size() bytes from offset on, or inverts them when flip is set. In that case the
// contents of bytes are ignored and only their number counts: 0x5A becomes 0xA5, and a second flip
// restores it.
int cmdPatch(const char* path, uint32_t offset, const std::vector<uint8_t>& bytes, bool flip) {
    std::vector<uint8_t> d;
    if (!readFile(path, d))
        return 1;
    // The size is tested first so that the subtraction cannot wrap, and offset + size is never
    // formed. With 2 bytes in a dataset of 123296, the last offset accepted is 123294.
    if (bytes.size() > d.size() || offset > d.size() - bytes.size()) {
        std::fprintf(stderr, "caldata: offset 0x%x beyond the dataset\n", offset);
        return 1;
    }
    for (size_t i = 0; i < bytes.size(); ++i)
        d[offset + i] = flip ? d[offset + i] ^ 0xFF : bytes[i];
    return writeFile(path, d.data(), d.size()) ? 0 : 1;
}

int cmdGet(const char* path, const char* name) {
    std::vector<uint8_t> d;
    if (!readFile(path, d))
        return 1;
    const CalLayoutEntry* e = calLayoutFind(name);
    // The entry's offset is used as an index into the file image only when the entry lies on
    // CAL_PAGE_REF; objects of other pages are refused like unknown names.
    if (e == nullptr || e->page != CAL_PAGE_REF) {
        std::fprintf(stderr, "caldata: %s is no data-page object of the layout\n", name);
        return 1;
    }
    const uint8_t* p = d.data() + e->offset;
    if (e->type == CAL_TYPE_text) {
        const char* t = reinterpret_cast<const char*>(p);
        // The precision bounds the print for a text that fills its field and so has no terminating
        // NUL.
        std::printf("%s = '%.*s'\n", name, static_cast<int>(strnlen(t, e->size)), t);
        return 0;
    }
    std::printf("%s =", name);
    // The layout holds the size of the whole object, so one element takes size / count bytes: 16
    // bytes with 8 elements are 2 bytes each.
    uint32_t width = e->size / e->count;
    // At most 64 elements are printed, however many the object has.
    for (uint32_t i = 0; i < e->count && i < 64; ++i) {
        const uint8_t* q = p + i * width;
        switch (e->type) {
            case CAL_TYPE_u8:
                std::printf(" %u", q[0]);
                break;
            case CAL_TYPE_s8:
                std::printf(" %d", static_cast<int8_t>(q[0]));
                break;
            case CAL_TYPE_u16: {
                uint16_t v;
                // Copied rather than read through a cast pointer, because an offset in the byte
                // buffer need not be aligned for the type. The wider types below do the same.
                std::memcpy(&v, q, 2);
                std::printf(" %u", v);
                break;
            }
            case CAL_TYPE_s16: {
                int16_t v;
                std::memcpy(&v, q, 2);
                std::printf(" %d", v);
                break;
            }
            case CAL_TYPE_u32: {
                uint32_t v;
                std::memcpy(&v, q, 4);
                std::printf(" %" PRIu32, v);
                break;
            }
            case CAL_TYPE_s32: {
                int32_t v;
                std::memcpy(&v, q, 4);
                std::printf(" %" PRId32, v);
                break;
            }
            case CAL_TYPE_f32: {
                float v;
                std::memcpy(&v, q, 4);
                std::printf(" %g", v);
                break;
            }
            case CAL_TYPE_f64: {
                double v;
                std::memcpy(&v, q, 8);
                std::printf(" %g", v);
                break;
            }
            case CAL_TYPE_text:
                break;
        }
    }
    std::printf("\n");
    return 0;
}

// One element value in the entry's type; false when the text is no number the type holds.
bool encodeValue(CalType type, const char* text, uint8_t* out) {
    char* end = nullptr;
    errno = 0;
    if (type == CAL_TYPE_f32 || type == CAL_TYPE_f64) {
        const double v = std::strtod(text, &end);
        // Text with no number at its start and text with anything after the number are both
        // refused: "1.5x" stops at the x.
        if (errno != 0 || end == text || *end != '\0')
            return false;
        if (type == CAL_TYPE_f64) {
            std::memcpy(out, &v, 8);
        } else {
            const auto f = static_cast<float>(v);
            std::memcpy(out, &f, 4);
        }
        return true;
    }
    const long long v = std::strtoll(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0')
        return false;
    struct Range {
        CalType type;
        long long lo, hi;
        size_t width;
    };
    static const Range kRanges[] = {
        {CAL_TYPE_u8, 0, UINT8_MAX, 1},   {CAL_TYPE_s8, INT8_MIN, INT8_MAX, 1},
        {CAL_TYPE_u16, 0, UINT16_MAX, 2}, {CAL_TYPE_s16, INT16_MIN, INT16_MAX, 2},
        {CAL_TYPE_u32, 0, UINT32_MAX, 4}, {CAL_TYPE_s32, INT32_MIN, INT32_MAX, 4},
    };
    for (const Range& r : kRanges) {
        if (r.type == type) {
            // The value must fit the type as a number, not as a bit pattern: 0xFF is 255 and so
            // refused for s8, where -1 is the way to store the byte FF.
            if (v < r.lo || v > r.hi)
                return false;
            // Little-endian as the whole dataset; two's complement for the signed types.
            const auto u = static_cast<uint64_t>(v);
            // For s16, -2 becomes a 64-bit value ending in FFFE, and the two passes store FE and
            // then FF.
            for (size_t i = 0; i < r.width; ++i)
                out[i] = static_cast<uint8_t>(u >> (8 * i));
            return true;
        }
    }
    return false;
}

// Changes the elements in memory and writes the file only after every value has been converted, so
// one bad value leaves the file as it was. Elements beyond the n given keep their contents.
int cmdSet(const char* path, const char* name, int n, char** values) {
    std::vector<uint8_t> d;
    if (!readFile(path, d))
        return 1;
    const CalLayoutEntry* e = calLayoutFind(name);
    if (e == nullptr || e->page != CAL_PAGE_REF || e->type == CAL_TYPE_text) {
        std::fprintf(stderr, "caldata: %s is no numeric data-page object of the layout\n", name);
        return 1;
    }
    // main calls this with at least five arguments, so n is 1 or more and the cast cannot turn a
    // negative number into a large one.
    if (static_cast<uint32_t>(n) > e->count) {
        std::fprintf(stderr, "caldata: %s has %u elements, %d values given\n", name, e->count, n);
        return 1;
    }
    const uint32_t width = e->size / e->count;
    for (int i = 0; i < n; ++i) {
        if (!encodeValue(e->type, values[i], d.data() + e->offset + i * width)) {
            std::fprintf(stderr, "caldata: %s: '%s' is no %s value\n", name, values[i],
                         calTypeName(e->type));
            return 1;
        }
    }
    return writeFile(path, d.data(), d.size()) ? 0 : 1;
}

std::string csvTable() {
    std::string out = "name,page,offset,virtual_address,type,count,size,default\n";
    char line[512];
    for (size_t i = 0; i < calLayoutCount; ++i) {
        const CalLayoutEntry& e = calLayoutTable[i];
        std::string def;
        if (e.defText != nullptr) {
            def = "\"";
            // Text defaults are quoted for CSV and quotes inside them doubled, so a"b is written
            // as "a""b" and a comma in the text does not start a new column.
            for (const char* c = e.defText; *c; ++c)
                def += (*c == '"') ? std::string("\"\"") : std::string(1, *c);
            def += "\"";
        } else {
            char num[64];
            // Seventeen significant digits are enough to read back the identical double; 0.1
            // appears as 0.10000000000000001.
            std::snprintf(num, sizeof num, "%.17g", e.defNum);
            def = num;
        }
        std::snprintf(line, sizeof line, "%s,%s,0x%05X,0x%05X,%s,%u,%u,%s\n", e.name,
                      calPageName(e.page), e.offset, e.virt, calTypeName(e.type), e.count, e.size,
                      def.c_str());
        out += line;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (tool_usage::helpAsked(argc, argv)) {
        return tool_usage::show(kUsage, true);
    }
    if (argc < 3)
        return usage();
    std::string cmd = argv[1];
    const char* file = argv[2];
    if (cmd == "show" && argc == 3)
        return cmdShow(file, false);
    if (cmd == "check" && argc == 3)
        return cmdShow(file, true);
    if (cmd == "fixcrc" && argc == 3) {
        std::vector<uint8_t> d;
        if (!readFile(file, d))
            return 1;
        uint16_t crc = computedCrc(d);
        d[SERAM_PAYLOAD_SIZE] = static_cast<uint8_t>(crc & 0xFF);
        d[SERAM_PAYLOAD_SIZE + 1] = static_cast<uint8_t>(crc >> 8);
        return writeFile(file, d.data(), d.size()) ? 0 : 1;
    }
    if (cmd == "epk" && argc == 4) {
        size_t n = std::strlen(argv[3]);
        // The limit leaves one byte of the field for the terminating NUL, without which cmdShow
        // would reject the EPK.
        if (n >= SERAM_EPK_SIZE) {
            std::fprintf(stderr, "caldata: an EPK has at most %u characters\n", SERAM_EPK_SIZE - 1);
            return 1;
        }
        // The whole field is written, padded with zeros, so nothing of a longer earlier EPK
        // remains behind the new text.
        std::vector<uint8_t> bytes(SERAM_EPK_SIZE, 0);
        std::memcpy(bytes.data(), argv[3], n);
        return cmdPatch(file, SERAM_EPK_OFFSET, bytes, false);
    }
    if ((cmd == "poke" && argc == 5) || (cmd == "flip" && argc == 4)) {
        uint32_t offset = 0;
        if (!parseNumber(argv[3], &offset))
            return usage();
        std::vector<uint8_t> bytes;
        if (cmd == "flip") {
            // A placeholder: its count of one makes cmdPatch invert a single byte, and its value
            // is not used.
            bytes.push_back(0);
        } else {
            std::string hex = argv[4];
            if (hex.empty() || hex.size() % 2 != 0)
                return usage();
            for (size_t i = 0; i < hex.size(); i += 2) {
                uint32_t v = 0;
                // Each pair of digits is parsed as its own hex number: "12AB" gives 0x12 and 0xAB.
                // A pair such as "G1" fails because parsing of "0xG1" stops at the x.
                if (!parseNumber(("0x" + hex.substr(i, 2)).c_str(), &v))
                    return usage();
                bytes.push_back(static_cast<uint8_t>(v));
            }
        }
        return cmdPatch(file, offset, bytes, cmd == "flip");
    }
    if (cmd == "get" && argc == 4)
        return cmdGet(file, argv[3]);
    if (cmd == "set" && argc >= 5)
        return cmdSet(file, argv[3], argc - 4, argv + 4);
    if (cmd == "generate" && argc >= 4) {
        std::vector<uint8_t> d(SERAM_DATASET_SIZE);
        calLayoutDefaultDataset(d.data());
        bool ok = writeIfChanged(file, d.data(), d.size());
        std::string table = csvTable();
        // The write stands before && ok so that it runs even after an earlier failure. Every
        // target is attempted, and one failure is enough for exit status 1.
        ok = writeIfChanged(argv[3], table.data(), table.size()) && ok;
        for (int i = 4; i < argc; ++i)
            ok = writeIfChanged(argv[i], d.data(), d.size()) && ok;
        return ok ? 0 : 1;
    }
    // A known command with the wrong number of arguments matches none of the tests above and ends
    // here too.
    return usage();
}
