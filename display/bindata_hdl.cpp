// Packed display configuration.
#include "display/bindata_hdl.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frame/file_util.h"
#include "frame/syslogx.h"

namespace {

// Takes over a packed file image, checks it and hands out chunks and texts from it.
// bindata_hdl_load reads the file and passes the buffer to bindata_hdl_loadImage, which fills the
// one module-wide bindata_hdl record; the getters read that record, and bindata_hdl_unload clears
// it. Directory holds pointers into data, not copies, so a chunk pointer ends with the image it
// came from. Nothing here locks, so loading and reading must not overlap.
struct DirEntry {
    const uint8_t* pointer;
    uint32_t length;
};

struct BinData {
    uint8_t* data = nullptr;
    DirEntry* Directory = nullptr;
    const uint8_t* resource = nullptr;
    int32_t entryCnt = -1;
    int32_t resourceLen = -1;
} bindata_hdl;

// Assembles the value byte by byte, lowest first, so it needs no alignment and gives the same
// result on either byte order: 10 02 00 00 (hex) gives 0x210, or 528.
uint32_t word(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// At the calls to this, bindata_hdl.data already holds the image, so the unload frees the caller's
// buffer too; freeing data again afterwards would be a double free.
uint8_t failed() {
    bindata_hdl_unload();
    return 0;
}

}  // namespace

uint32_t calcChksum(const uint8_t* bytes, int32_t length) {
    uint32_t sum = 0;
    for (int32_t i = 0; i < length; ++i) {
        sum += bytes[i];
    }
    return sum;
}

void bindata_hdl_unload() {
    std::free(bindata_hdl.data);
    std::free(bindata_hdl.Directory);
    bindata_hdl.data = nullptr;
    bindata_hdl.Directory = nullptr;
    bindata_hdl.resource = nullptr;
    bindata_hdl.entryCnt = -1;
    bindata_hdl.resourceLen = 0;
}

uint8_t bindata_hdl_load(const char* path) {
    if (fexist(path) == 0) {
        syslogx(LOG_ERR_P, "bindata_hdl_load: file not found %s", path);
        return 0;
    }
    const uint32_t size = fsize(path);
    if (size < 16) {
        syslogx(LOG_ERR_P, "bindata_hdl_load: fsize is invalid %s, %d", path,
                static_cast<int>(size));
        return 0;
    }
    uint32_t got = 0;
    char* data = fload(path, &got);
    if (data == nullptr) {
        syslogx(LOG_ERR_P, "bindata_hdl_load: could not open file %s", path);
        return 0;
    }
    if (got < 16) {  // the file shrank between the two looks
        std::free(data);
        syslogx(LOG_ERR_P, "bindata_hdl_load: fsize is invalid %s, %d", path,
                static_cast<int>(got));
        return 0;
    }
    return bindata_hdl_loadImage(reinterpret_cast<uint8_t*>(data), got);
}

uint8_t bindata_hdl_loadImage(uint8_t* data, uint32_t size) {
    bindata_hdl_unload();  // a second load releases the first image
    bindata_hdl.data = data;
    if (data == nullptr || size < 16) {
        return failed();
    }
    // Layout: total length, entry count N and text length R as words at 0, 4 and 8, N offsets from
    // 12 on, the chunks, R bytes of text and a checksum in the last 4 bytes. With length 60, N 2
    // and R 8 the chunks may start at 20 and the text starts at 48; offsets 20 and 36 then give
    // chunk lengths 16 and 12.
    const uint32_t L = word(data);
    if (L != size) {
        syslogx(LOG_ERR_P, "bindata_hdl_load: len given in file differs from filesize %d!=%d",
                static_cast<int>(size), static_cast<int>(L));
        return failed();
    }
    const uint32_t stored = word(data + L - 4);
    const uint32_t computed = calcChksum(data, static_cast<int32_t>(L - 4));
    if (stored != computed) {
        syslogx(LOG_ERR_P, "bindata_hdl_load: checksum differs %d!=%d", static_cast<int>(stored),
                static_cast<int>(computed));
        return failed();
    }
    const uint32_t N = word(data + 4);
    if (N == 0) {
        bindata_hdl.entryCnt = 0;
        syslogx(LOG_INFO_P, "bindata_hdl_load: entryCnt is 0");
        return 1;
    }
    const uint32_t R = word(data + 8);
    // The text block must lie inside the file behind the header, and the offset table before it.
    if (uint64_t{R} > uint64_t{L} - 16) {
        syslogx(LOG_ERR_P, "bindata_hdl_load: resourceLen %d exceeds filesize %d",
                static_cast<int>(R), static_cast<int>(L));
        return failed();
    }
    const uint64_t textStart = uint64_t{L} - R - 4;
    // The 64-bit product keeps a huge N from wrapping: 0x40000000 * 4 would be 0 in 32 bits and
    // pass the test below.
    const uint64_t chunksStart = 12 + 4 * uint64_t{N};
    if (chunksStart > textStart) {
        syslogx(LOG_ERR_P, "bindata_hdl_load: entryCnt %d exceeds filesize %d", static_cast<int>(N),
                static_cast<int>(L));
        return failed();
    }
    bindata_hdl.entryCnt = static_cast<int32_t>(N);
    bindata_hdl.resourceLen = static_cast<int32_t>(R);
    bindata_hdl.resource = data + textStart;
    bindata_hdl.Directory = static_cast<DirEntry*>(std::calloc(N, sizeof(DirEntry)));
    if (bindata_hdl.Directory == nullptr) {
        syslogx(LOG_ERR_P, "bindata_hdl_load: could not get memory for directory %d",
                static_cast<int>(8 * N));
        return failed();
    }
    uint64_t prev = chunksStart;
    for (uint32_t i = 0; i < N; ++i) {
        const uint64_t off = word(data + 12 + 4 * size_t{i});
        if (i == N - 1 && off > textStart) {
            syslogx(LOG_ERR_P, "bindata_hdl_load: last offet(%d,%d) exceeds filesize %d",
                    static_cast<int>(N - 1), static_cast<int>(off), static_cast<int>(L));
            return failed();
        }
        // Offsets may not fall, since a length is the next offset minus this one and a smaller
        // successor would wrap to a huge length; equal offsets are accepted and give an empty
        // chunk.
        if (off < prev || off > textStart) {
            syslogx(LOG_ERR_P, "bindata_hdl_load: offset(%d,%d) out of range %d..%d",
                    static_cast<int>(i), static_cast<int>(off), static_cast<int>(prev),
                    static_cast<int>(textStart));
            return failed();
        }
        bindata_hdl.Directory[i].pointer = data + off;
        if (i > 0) {
            bindata_hdl.Directory[i - 1].length = static_cast<uint32_t>(off - prev);
        }
        prev = off;
    }
    bindata_hdl.Directory[N - 1].length = static_cast<uint32_t>(textStart - prev);
    return 1;
}

// An empty chunk returns 0, so callers must test for 0xFFFFFFFF, not 0, to detect a bad index.
uint32_t bindata_hdl_getChunk(int32_t index, const uint8_t** out) {
    if (index < 0 || index >= bindata_hdl.entryCnt || bindata_hdl.Directory == nullptr) {
        return 0xFFFFFFFFu;
    }
    if (out != nullptr) {
        *out = bindata_hdl.Directory[index].pointer;
    }
    return bindata_hdl.Directory[index].length;
}

char* bindata_hdl_getResource(int32_t offset) {
    if (offset < 0 || offset >= bindata_hdl.resourceLen || bindata_hdl.resource == nullptr) {
        return nullptr;
    }
    const uint8_t* text = bindata_hdl.resource + offset;
    const size_t room = static_cast<size_t>(bindata_hdl.resourceLen - offset);
    // The search is bounded by the block's end, so a text without a terminator cannot run on into
    // the checksum.
    const void* end = std::memchr(text, 0, room);
    if (end == nullptr) {
        return nullptr;  // not terminated inside the block
    }
    const size_t len = static_cast<size_t>(static_cast<const uint8_t*>(end) - text);
    char* copy = static_cast<char*>(std::malloc(len + 1));
    if (copy != nullptr) {
        std::memcpy(copy, text, len + 1);
    }
    return copy;
}

int32_t bindata_hdl_entryCnt() {
    return bindata_hdl.entryCnt;
}
int32_t bindata_hdl_resourceLen() {
    return bindata_hdl.resourceLen;
}
