// Screen driver on the simulated board.
#include "display/scrndrv.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "frame/appl_param.h"
#include "frame/syslogx.h"
#include "platform/fpga/fpga.h"
#include "platform/gfx/gfx_screen.h"
#include "platform/kernel/kernel.h"

namespace {

// Becomes 1 only in scrndrvInit, after the whole logo has been read. While it is 0,
// scrndrvGetBootLogo reports null and length 0, and every scrndrvDrawImg call tries the
// initialisation again.
uint32_t scrndrvInitialized = 0;
uint8_t* bootLogoAdr = nullptr;
uint32_t bootLogoLen = 0;

// Built byte by byte, so p needs no alignment and the host's byte order does not matter: the bytes
// 01 02 00 00 give 0x0201 = 513.
uint32_t le32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// 1 when the board service succeeded.
int screenCall(unsigned number, unsigned function, uintptr_t* result = nullptr, uintptr_t count = 0,
               const uintptr_t* words = nullptr) {
    // rtpSyscall reports success as 0 and this turns the sense round, so callers compare with 0 to
    // find a failure.
    return rtpSyscall(number, RtpManUsr_getIndex(), KIF_SCREEN, function,
                      reinterpret_cast<uintptr_t>(result), count,
                      reinterpret_cast<uintptr_t>(words)) == 0
               ? 1
               : 0;
}

// The pixel colour of a palette entry (palettes may sit unaligned in a loaded image).
uint32_t paletteAt(const scrn_dump_t* d, uint32_t i) {
    uint32_t v;
    std::memcpy(&v, reinterpret_cast<const uint8_t*>(d->palette) + 4 * size_t{i}, 4);
    return v;
}

uint16_t runAt(const scrn_dump_t* d, uint32_t i) {
    uint16_t v;
    std::memcpy(&v, reinterpret_cast<const uint8_t*>(d->runs) + 2 * size_t{i}, 2);
    return v;
}

// Layer registers lie 0x80 apart, so layer 2 is at base + 0x100. The layer is not checked here; a
// negative one would become a huge offset, which is why both callers test the range first.
void layerWrite(int layer, uint32_t value) {
    fpgaWrite32(GFX_LAYER_REG_BASE + 0x80u * static_cast<uint32_t>(layer), value);
}

}  // namespace

uint32_t* scrndrvFramebuffer() {
    return gfxScreenFramebuffer();
}

uint32_t* scrndrvDrawTarget() {
    return gfxScreenDrawTarget();
}

// Encoder, decoder and validity check all take the index width from here, so they agree on where
// each index starts. Five colours have 4 (binary 100) as largest index and need 3 bits; four
// colours need 2; one colour needs none.
uint32_t scrndrvIndexBits(uint32_t p) {
    uint32_t b = 0;
    for (uint32_t v = p > 0 ? p - 1 : 0; v != 0; v >>= 1) {
        ++b;
    }
    return b;
}

// Asks the board for the logo's size, then has it fill a buffer of that size. Each failure returns
// with the flag still 0 and no buffer kept, so a later call starts over.
void scrndrvInit() {
    if (scrndrvInitialized != 0) {
        return;
    }
    uintptr_t size = 0;
    if (screenCall(KSYS_SCREEN_BOOTLOGO_SIZE, 4, &size) == 0) {
        syslogx(LOG_ERR_P, "scrndrvInit(): syscall getBootLogoSize returns error");
        return;
    }
    // The signed cast rejects zero and sizes with the top bit set; the upper bound keeps the size
    // within the 32 bits of bootLogoLen.
    if (static_cast<intptr_t>(size) <= 0 || size > 0xFFFFFFFFu) {
        syslogx(LOG_ERR_P, "scrndrvInit(): error getting boot logo size");
        return;
    }
    uint8_t* buf = static_cast<uint8_t*>(std::malloc(size));
    if (buf == nullptr) {
        syslogx(LOG_ERR_P, "scrndrvInit(): no memory for boot logo");
        return;
    }
    const uintptr_t words[2] = {reinterpret_cast<uintptr_t>(buf), size};
    uintptr_t got = 0;
    if (screenCall(KSYS_SCREEN_BOOTLOGO, 3, &got, 2, words) == 0) {
        syslogx(LOG_ERR_P, "scrndrvInit(): couldnt get boot logo, syscall returns error");
        std::free(buf);
        return;
    }
    std::free(bootLogoAdr);
    bootLogoAdr = buf;
    bootLogoLen = static_cast<uint32_t>(size);
    // Must be set before scrndrvLoadObj: that call reaches scrndrvDrawImg, which calls scrndrvInit
    // again. With the flag still 0 the two would recurse without end.
    scrndrvInitialized = 1;
    scrndrvLoadObj();
}

// Lends out the driver's own buffer, so the caller must not free it. Either pointer may be null
// when that value is not wanted.
void scrndrvGetBootLogo(uint8_t** adr, uint32_t* len) {
    if (adr != nullptr) {
        *adr = scrndrvInitialized != 0 ? bootLogoAdr : nullptr;
    }
    if (len != nullptr) {
        *len = scrndrvInitialized != 0 ? bootLogoLen : 0;
    }
}

// The counts are bounded before the size is worked out. Ten runs over five colours need 10 * 3 =
// 30 bits, so (30 + 7) / 8 = 4 data bytes. A one-colour dump needs 0 bytes and may have null data.
// The sum of the run lengths is not checked here, since scrndrvDecode stops at the end of the
// screen anyway.
bool scrndrvDumpValid(const scrn_dump_t* d) {
    if (d == nullptr || d->paletteCount == 0 || d->paletteCount > SCRN_PIXELS ||
        d->runCount > SCRN_PIXELS) {
        return false;
    }
    const uint64_t need = (uint64_t{d->runCount} * scrndrvIndexBits(d->paletteCount) + 7) / 8;
    return d->dataBytes >= need && (d->runCount == 0 || d->runs != nullptr) &&
           d->palette != nullptr && (need == 0 || d->data != nullptr);
}

uint32_t scrndrvInitDumpByMem(scrn_dump_t* dump, const uint8_t* begin, const uint8_t* end) {
    if (dump == nullptr || begin == nullptr || end == nullptr || begin > end || end - begin < 12) {
        return 0;
    }
    const uint64_t size = static_cast<uint64_t>(end - begin);
    const uint32_t p = le32(begin), r = le32(begin + 4), d = le32(begin + 8);
    // 64-bit sums: large counts must not wrap past the length check
    const uint64_t total = 12 + 4 * uint64_t{p} + 2 * uint64_t{r} + uint64_t{d};
    // With p = 2, r = 3 and d = 1 the image takes 12 + 8 + 6 + 1 = 27 bytes. A longer buffer is
    // accepted and its tail ignored.
    if (total > size) {
        return 0;
    }
    uint8_t* base = const_cast<uint8_t*>(begin);
    dump->paletteCount = p;
    dump->runCount = r;
    dump->dataBytes = d;
    // The three pointers refer into the caller's buffer: at p = 2 and r = 3 the palette is at byte
    // 12, the runs at 20 and the data at 26. The buffer must outlive the dump, and such a dump
    // must never go to scrndrvFreeDump.
    dump->palette = reinterpret_cast<uint32_t*>(base + 12);
    dump->runs = reinterpret_cast<uint16_t*>(base + 12 + 4 * size_t{p});
    dump->data = base + 12 + 4 * size_t{p} + 2 * size_t{r};
    // The fields are already filled when this gives 0, so a caller has to heed the result or check
    // the dump again.
    return scrndrvDumpValid(dump) ? 1 : 0;
}

void scrndrvInitDumpWithBootLogo(scrn_dump_t* dump) {
    uint8_t* adr = nullptr;
    uint32_t len = 0;
    scrndrvGetBootLogo(&adr, &len);
    if (adr == nullptr) {
        syslogx(LOG_ERR_P, "Scrndrv: Failed to load screen dump BootLogo");
        return;
    }
    if (scrndrvInitDumpByMem(dump, adr, adr + len) == 0) {
        syslogx(LOG_ERR_P, "Scrndrv: Failed to convert screen dump BootLogo");
    }
}

// The loading step returns nothing, so its outcome is read from the dump: it starts zeroed, and
// without a logo the palette stays null and nothing is drawn. Layer 1 is switched on in either
// case.
void scrndrvLoadObj() {
    scrn_dump_t dump{};
    scrndrvInitDumpWithBootLogo(&dump);
    if (dump.palette != nullptr && scrndrvDumpValid(&dump)) {
        scrndrvDrawImg(&dump);
    }
    scrndrvLayerEnable(1);
}

// Bits are taken lowest first and an index may cross a byte boundary. With 3 bits at position 6 of
// the bytes 40 01 (hex), bits 6 and 7 of the first byte give 1 and 0 and bit 0 of the second gives
// 1, so the index is 1 + 4 = 5.
uint32_t scrndrvGetColorIdx(uint32_t bitpos, uint32_t bits, const uint8_t* data) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < bits; ++i) {
        const uint32_t pos = bitpos + i;
        v |= static_cast<uint32_t>((data[pos / 8] >> (pos % 8)) & 1u) << i;
    }
    return v;
}

uint32_t scrndrvDecode(const scrn_dump_t* d, uint32_t* pixels, int pitch) {
    if (!scrndrvDumpValid(d)) {
        return 0;
    }
    const uint32_t b = scrndrvIndexBits(d->paletteCount);
    // This state lives outside the line loop because a run may go on over line ends: a run of 900
    // pixels fills the 867 of one line and 33 of the next.
    uint32_t next = 0, left = 0, colour = 0, written = 0;
    bool paint = false;
    for (int y = 0; y < SCRN_H; ++y) {
        uint32_t* line = pixels + static_cast<size_t>(y) * pitch;
        int x = 0;
        while (x < SCRN_W) {
            if (left == 0) {
                if (next >= d->runCount) {
                    return written;  // the runs ran out: the rest stays as it is
                }
                left = runAt(d, next);
                // The product fits 32 bits: a valid dump has at most 416160 runs and 19 bits per
                // index, which stays below 8 million.
                const uint32_t idx = b == 0 ? 0 : scrndrvGetColorIdx(next * b, b, d->data);
                ++next;
                // The index width can express more than the palette holds: three colours use 2
                // bits, so index 3 can occur. Such a run still moves x forward but writes nothing.
                paint = idx < d->paletteCount;
                // The top byte is forced to FF, so a decoded pixel takes only its lower 24 bits
                // from the palette.
                colour = paint ? (paletteAt(d, idx) | 0xFF000000u) : 0;
                // Goes back to the test of left, so that a run of length 0 is passed over and the
                // next one is fetched.
                continue;
            }
            const uint32_t n = std::min<uint32_t>(left, static_cast<uint32_t>(SCRN_W - x));
            if (paint) {
                for (uint32_t i = 0; i < n; ++i) {
                    line[x + static_cast<int>(i)] = colour;
                }
                written += n;
            }
            x += static_cast<int>(n);
            left -= n;
        }
    }
    return written;
}

// The first successful initialisation draws and flushes the boot logo before this dump goes over
// it. An invalid dump changes no pixel but the flush still happens, and the result is that of the
// flush alone.
int scrndrvDrawImg(const scrn_dump_t* dump) {
    scrndrvInit();
    if (dump == nullptr) {
        return -1;
    }
    scrndrvDecode(dump, scrndrvFramebuffer(), SCRN_PITCH);
    syslogx(LOG_DEBUG_P, "Loading screen dump: %u pal, %u run, %u data, %u bits",
            dump->paletteCount, dump->runCount, dump->dataBytes,
            scrndrvIndexBits(dump->paletteCount));
    return scrndrvFlush();
}

// Works in three steps: cut the image into runs, number the colours, then pack the numbers into
// bits. Only SCRN_W pixels of each line are read, and a run carries on from one line to the next.
bool scrndrvEncode(const uint32_t* pixels, int pitch, scrn_dump_t* dump) {
    std::vector<uint32_t> colours;
    std::vector<uint16_t> lengths;
    try {
        colours.reserve(SCRN_PIXELS / 8);
        lengths.reserve(SCRN_PIXELS / 8);
        bool first = true;
        uint32_t cur = 0, len = 0;
        for (int y = 0; y < SCRN_H; ++y) {
            for (int x = 0; x < SCRN_W; ++x) {
                const uint32_t p = pixels[static_cast<size_t>(y) * pitch + x];
                // Lengths are stored in 16 bits, so a longer run is split. A screen of one colour
                // has 416160 pixels and gives six runs of 65535 and one of 22950.
                if (!first && p == cur && len < 65535) {
                    ++len;
                    continue;
                }
                if (!first) {
                    colours.push_back(cur);
                    lengths.push_back(static_cast<uint16_t>(len));
                }
                first = false;
                cur = p;
                len = 1;
            }
        }
        // A run is stored only when the next one begins, so the last is still pending here.
        colours.push_back(cur);
        lengths.push_back(static_cast<uint16_t>(len));
    } catch (const std::bad_alloc&) {
        return false;
    }
    // palette in the order of first use; runs of one colour share its index
    std::vector<uint32_t> palette;
    std::vector<uint32_t> index(colours.size());
    uint32_t last = 0;
    for (size_t i = 0; i < colours.size(); ++i) {
        // Neighbouring runs share a colour only where a long run was split; this spares them the
        // linear search of the palette.
        if (!palette.empty() && palette[last] == colours[i]) {
            index[i] = last;
            continue;
        }
        size_t k = 0;
        while (k < palette.size() && palette[k] != colours[i]) {
            ++k;
        }
        if (k == palette.size()) {
            palette.push_back(colours[i]);
        }
        index[i] = last = static_cast<uint32_t>(k);
    }
    const uint32_t p = static_cast<uint32_t>(palette.size());
    const uint32_t r = static_cast<uint32_t>(lengths.size());
    const uint32_t b = scrndrvIndexBits(p);
    const uint32_t d = static_cast<uint32_t>((uint64_t{r} * b + 7) / 8);
    // The old pointers are overwritten without being freed, so dump must not own arrays on entry.
    dump->palette = static_cast<uint32_t*>(std::malloc(4 * size_t{p}));
    dump->runs = static_cast<uint16_t*>(std::malloc(2 * size_t{r}));
    // Zeroed because the packing below only sets bits. At least one byte is asked for, since a
    // null result for size 0 would pass for lack of memory.
    dump->data = static_cast<uint8_t*>(std::calloc(d > 0 ? d : 1, 1));
    if (dump->palette == nullptr || dump->runs == nullptr || dump->data == nullptr) {
        scrndrvFreeDump(dump);
        return false;
    }
    std::memcpy(dump->palette, palette.data(), 4 * size_t{p});
    std::memcpy(dump->runs, lengths.data(), 2 * size_t{r});
    for (uint32_t i = 0; i < r; ++i) {
        for (uint32_t k = 0; k < b; ++k) {
            if (((index[i] >> k) & 1u) != 0) {
                // The inverse of scrndrvGetColorIdx: bit 1 of the index of run 2 at 3 bits each is
                // stream bit 7, the top bit of byte 0.
                const uint64_t pos = uint64_t{i} * b + k;
                dump->data[pos / 8] = static_cast<uint8_t>(dump->data[pos / 8] | (1u << (pos % 8)));
            }
        }
    }
    dump->paletteCount = p;
    dump->runCount = r;
    dump->dataBytes = d;
    return true;
}

// For arrays from malloc only. Clearing the dump afterwards makes a second call do nothing.
void scrndrvFreeDump(scrn_dump_t* dump) {
    if (dump == nullptr) {
        return;
    }
    std::free(dump->palette);
    std::free(dump->runs);
    std::free(dump->data);
    *dump = scrn_dump_t{};
}

int scrndrvDumpImg(const char* path) {
    scrn_dump_t dump{};
    if (!scrndrvEncode(scrndrvFramebuffer(), SCRN_PITCH, &dump)) {
        return -1;
    }
    syslogx(LOG_DEBUG_P, "Dumping screen: %u pal, %u run, %u data, %u bits", dump.paletteCount,
            dump.runCount, dump.dataBytes, scrndrvIndexBits(dump.paletteCount));
    const int rc = scrndrvWriteDump(path, &dump);
    scrndrvFreeDump(&dump);
    return rc;
}

namespace {

// The stream of an opened dump file, or null (the descriptor closed) after the log line of the
// caller fn when the descriptor is not valid (badFd: what that line says) or gives no stream.
FILE* dumpStream(int fd, const char* path, const char* mode, const char* fn, const char* badFd) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        syslogx(LOG_ERR_P, "%s(): %s %X %s", fn, badFd, static_cast<unsigned>(fd), path);
        close(fd);
        return nullptr;
    }
    FILE* f = fdopen(fd, mode);
    if (f == nullptr) {
        // Saved first, because the logging call may change errno.
        const int e = errno;
        syslogx(LOG_ERR_P, "%s(): failed to open %s, errno=%d: '%s'", fn, path, e,
                std::strerror(e));
        // A failed fdopen leaves the descriptor open. After a successful one the stream owns it,
        // and fclose closes both.
        close(fd);
    }
    return f;
}

}  // namespace

int scrndrvWriteDump(const char* path, const scrn_dump_t* dump) {
    if (path == nullptr || dump == nullptr) {
        return -1;
    }
    // 0644 rather than world-writable: a dump is read by tools, never written by others
    const int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        syslogx(LOG_ERR_P, "scrndrvWriteDump(): file write open err, %s", std::strerror(errno));
        return -1;
    }
    FILE* f = dumpStream(fd, path, "wb", "scrndrvWriteDump", "fd is not valid");
    if (f == nullptr) {
        return -1;
    }
    int rc = 0;
    uint8_t head[12];
    const uint32_t counts[3] = {dump->paletteCount, dump->runCount, dump->dataBytes};
    for (int i = 0; i < 3; ++i) {
        for (int k = 0; k < 4; ++k) {
            // Lowest byte first, as le32 reads it: 513 becomes 01 02 00 00.
            head[4 * i + k] = static_cast<uint8_t>(counts[i] >> (8 * k));
        }
    }
    // the arrays are written in the host's (little-endian) order, as the format is
    if (std::fwrite(head, 1, 12, f) != 12 ||
        std::fwrite(dump->palette, 4, dump->paletteCount, f) != dump->paletteCount ||
        std::fwrite(dump->runs, 2, dump->runCount, f) != dump->runCount ||
        std::fwrite(dump->data, 1, dump->dataBytes, f) != dump->dataBytes) {
        syslogx(LOG_ERR_P, "scrndrvWriteDump(): fwrite failed");
        rc = -1;
    }
    // fflush hands the stdio buffer to the system and fsync then pushes it to the device; the
    // other way round, fsync would miss what is still buffered. Both run even after a failed
    // write, so that the stream is closed on every path.
    if (std::fflush(f) != 0) {
        syslogx(LOG_ERR_P, "scrndrvWriteDump(): fflush failed");
        rc = -1;
    }
    if (fsync(fileno(f)) != 0) {
        syslogx(LOG_ERR_P, "scrndrvWriteDump(): FIOFLUSH failed");
        rc = -1;
    }
    std::fclose(f);
    return rc;
}

int scrndrvReadDump(const char* path, scrn_dump_t* dump) {
    if (dump == nullptr || path == nullptr) {
        return -1;
    }
    const int fd = open(path, O_RDONLY);
    if (fd < 0) {
        syslogx(LOG_ERR_P, "scrndrvReadDump(): cant open file, %s", std::strerror(errno));
        return -1;
    }
    FILE* f = dumpStream(fd, path, "rb", "scrndrvReadDump", "file not found");
    if (f == nullptr) {
        return -1;
    }
    uint8_t head[12];
    if (std::fread(head, 1, 12, f) != 12) {
        syslogx(LOG_ERR_P, "scrndrvReadDump(): short read of the counts in %s", path);
        std::fclose(f);
        return -1;
    }
    // Releases what dump held, so it must come in zeroed or with arrays of its own. Up to here a
    // failure leaves it untouched; from here on a failure leaves it empty.
    scrndrvFreeDump(dump);
    scrn_dump_t d{le32(head), le32(head + 4), le32(head + 8), nullptr, nullptr, nullptr};
    // counts bounded by the screen before anything is allocated
    const uint64_t need = (uint64_t{d.runCount} * scrndrvIndexBits(d.paletteCount) + 7) / 8;
    // The data limit is 3 bytes per pixel, above the 19 bits that the widest index takes.
    if (d.paletteCount == 0 || d.paletteCount > SCRN_PIXELS || d.runCount > SCRN_PIXELS ||
        d.dataBytes < need || d.dataBytes > SCRN_PIXELS * 3) {
        syslogx(LOG_ERR_P, "scrndrvReadDump(): counts out of range in %s", path);
        std::fclose(f);
        return -1;
    }
    d.palette = static_cast<uint32_t*>(std::malloc(4 * size_t{d.paletteCount}));
    // The extra bytes keep the request above zero when there are no runs or no data, as malloc may
    // return null for size 0.
    d.runs = static_cast<uint16_t*>(std::malloc(2 * size_t{d.runCount} + 2));
    d.data = static_cast<uint8_t*>(std::malloc(size_t{d.dataBytes} + 1));
    if (d.palette == nullptr || d.runs == nullptr || d.data == nullptr) {
        scrndrvFreeDump(&d);
        std::fclose(f);
        return -1;
    }
    if (std::fread(d.palette, 4, d.paletteCount, f) != d.paletteCount ||
        std::fread(d.runs, 2, d.runCount, f) != d.runCount ||
        std::fread(d.data, 1, d.dataBytes, f) != d.dataBytes) {
        syslogx(LOG_ERR_P, "scrndrvReadDump(): short read of the arrays in %s", path);
        scrndrvFreeDump(&d);
        std::fclose(f);
        return -1;
    }
    std::fclose(f);
    *dump = d;
    return 0;
}

void scrndrvLoadImg(const char* path) {
    // Has to start zeroed, because scrndrvReadDump frees the arrays it finds in it.
    scrn_dump_t dump{};
    if (scrndrvReadDump(path, &dump) != 0) {
        syslogx(LOG_ERR_P, "scrndrvLoadImg(): Failed to read dump file");
        return;
    }
    scrndrvDrawImg(&dump);
    scrndrvFreeDump(&dump);
}

void scrndrvSetColor(uint32_t colour) {
    uint32_t* fb = scrndrvFramebuffer();
    for (int y = 0; y < SCRN_H; ++y) {
        for (int x = 0; x < SCRN_W; ++x) {
            // The colour is stored as given, top byte included, and the columns from SCRN_W to the
            // pitch are left alone.
            fb[static_cast<size_t>(y) * SCRN_PITCH + x] = colour;
        }
    }
    scrndrvFlush();
}

void scrndrvLayerEnable(int layer) {
    if (layer < 0 || layer > 4) {
        SYSLOGX_FLOOD(LOG_ERR_P, "scrndrvLayerEnable(): unexpected layer %i", layer);
        return;
    }
    layerWrite(layer, 3);
}

void scrndrvLayerDisable(int layer) {
    if (layer < 0 || layer > 4) {
        SYSLOGX_FLOOD(LOG_ERR_P, "scrndrvLayerDisable(): unexpected layer %i", layer);
        return;
    }
    layerWrite(layer, 0);
}

int scrndrvFlush() {
    if (screenCall(KSYS_SCREEN_FLUSH, 1) == 0) {
        syslogx(LOG_ERR_P, "scrndrvFlush(): could not set flush display");
        return -1;
    }
    return 0;
}

// The drawing functions stop at scrndrvFlush; waiting is a separate step left to the caller.
int scrndrvWaitFlush() {
    if (screenCall(KSYS_SCREEN_WAITFLUSH, 2) == 0) {
        syslogx(LOG_ERR_P, "scrndrvWaitFlush(): could not wait for flushing display");
        return -1;
    }
    return 0;
}
