/*
 * Carries typed messages over named RTOS message queues. A reader creates the queue and removes
 * its name on close; a writer opens one that already exists. hme_io_serialize packs three strings
 * and a payload into a growing buffer, send and receive move its used bytes, and
 * hme_io_unserialize checks them and returns pointers into that same buffer, valid until it is
 * resized, refilled or freed. The mdata functions write and walk key/value records that lie one
 * behind the other.
 */
#include "hmi/hme_io.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hmi/hm_format.h"
#include "platform/rtos/rtos.h"

namespace {

constexpr int kDepth = 128;
constexpr int kMessage = 4096;

// A channel holds 128 messages of 4096 bytes, half a megabyte of the host's per-user queue
// budget (ulimit -q): the host setting UNIT_HMEIO_DEPTH_MAX makes the channels shallower, so
// that a unit with its display's two channels and several units beside it fit the budget.
int channelDepth() {
    // Read once, at the first call. The setting can only lower the depth: 32 is taken, while 0,
    // 500 and 32x fall back to 128.
    static const int depth = [] {
        const char* v = std::getenv("UNIT_HMEIO_DEPTH_MAX");
        char* end = nullptr;
        const long n = v ? std::strtol(v, &end, 10) : 0;
        return v && end != v && *end == '\0' && n > 0 && n < kDepth ? static_cast<int>(n) : kDepth;
    }();
    return depth;
}

// Zero bytes needed after the strings to reach a multiple of 8: 13 gives 3. The outer remainder
// turns 8 into 0 when the length already fits, as for 16.
uint32_t fill_of(uint32_t strings) {
    return (8 - strings % 8) % 8;
}

std::string queue_name(const char* name) {
    return std::string("/hme-") + name;
}

// EIO stands in when errno is 0, so that a failure isn't reported later as "No error".
void fail(hme_io_t* io) {
    int e = errnoGet();
    io->last_errno = e ? e : EIO;
}

}  // namespace

hme_io_t* hme_io_open(const char* name, uint32_t mode) {
    if (!name)
        return nullptr;
    uint32_t kind = mode & 15u;
    if (kind > HME_IO_WRITER) {
        errno = EINVAL;
        return nullptr;
    }
    std::string q = queue_name(name);
    MSG_Q_ID id;
    if (kind == HME_IO_WRITER) {
        id = msgQOpen(q.c_str(), 0, 0, MSG_Q_FIFO, 0, nullptr);
    } else {
        int om = OM_CREATE | (kind == HME_IO_EXCL_READER ? OM_EXCL : 0);
        id = msgQOpen(q.c_str(), channelDepth(), kMessage, MSG_Q_FIFO, om, nullptr);
    }
    if (!id)
        return nullptr;
    auto* io = static_cast<hme_io_t*>(calloc(1, sizeof(hme_io_t)));
    if (!io) {
        msgQClose(id);
        errno = ENOMEM;
        return nullptr;
    }
    io->mode = mode;
    io->queue = id;
    if (kind != HME_IO_WRITER)
        io->queue_name = strdup(q.c_str());
    return io;
}

void hme_io_close(hme_io_t* io) {
    if (!io)
        return;
    msgQClose(io->queue);
    // Only readers store a name, so closing a writer leaves the queue's name in place for others.
    if (io->queue_name)
        msgQUnlink(io->queue_name);
    free(io->queue_name);
    free(io);
}

// Makes room for size bytes and never shrinks; null gets a new buffer. Content and used stay as
// they were, but data may move, which voids earlier pointers into it. On a null return an existing
// buffer is unchanged and still the caller's, so keep the old pointer until the call has
// succeeded.
hme_io_buffer_t* hme_io_size_buffer(hme_io_buffer_t* b, uint32_t size) {
    bool fresh = !b;
    if (fresh) {
        b = static_cast<hme_io_buffer_t*>(calloc(1, sizeof(hme_io_buffer_t)));
        if (!b)
            return nullptr;
    }
    if (b->capacity < size) {
        auto* d = static_cast<unsigned char*>(realloc(b->data, size));
        if (!d) {
            if (fresh)
                free(b);
            return nullptr;
        }
        b->data = d;
        b->capacity = size;
    }
    return b;
}

void hme_io_zero_buffer(hme_io_buffer_t* b) {
    if (b)
        b->used = 0;
}

void hme_io_free_buffer(hme_io_buffer_t* b) {
    if (!b)
        return;
    free(b->data);
    free(b);
}

// Layout: total length in 4 bytes, three 2-byte lengths, 2 zero bytes, then name, target, format,
// fill and payload; name precedes target, unlike in the parameters. Lengths include the
// terminating zero, so a null string travels as length 1. The strings ab, c and 1s0 give 3 + 2 + 4
// = 9 and a fill of 7.
hme_io_buffer_t* hme_io_serialize(hme_io_buffer_t* b, const char* target, const char* name,
                                  const char* format, const void* payload, uint32_t size) {
    const char* parts[3] = {name ? name : "", target ? target : "", format ? format : ""};
    uint32_t len[3];
    uint32_t strings = 0;
    for (int i = 0; i < 3; ++i) {
        size_t n = strlen(parts[i]) + 1;
        if (n > UINT16_MAX)
            return nullptr;
        len[i] = static_cast<uint32_t>(n);
        strings += len[i];
    }
    uint32_t data = (payload && size) ? size : 0;
    uint64_t total = uint64_t{HME_IO_HEADER} + strings + fill_of(strings) + data;
    if (total > UINT32_MAX)
        return nullptr;
    b = hme_io_size_buffer(b, static_cast<uint32_t>(total));
    if (!b)
        return nullptr;
    unsigned char* p = b->data;
    hm_value_store<uint32_t>(p, static_cast<uint32_t>(total));
    for (int i = 0; i < 3; ++i)
        hm_value_store<uint16_t>(p + 4 + 2 * i, static_cast<uint16_t>(len[i]));
    hm_value_store<uint16_t>(p + 10, 0);
    uint32_t at = HME_IO_HEADER;
    for (int i = 0; i < 3; ++i) {
        memcpy(p + at, parts[i], len[i]);
        at += len[i];
    }
    memset(p + at, 0, fill_of(strings));
    at += fill_of(strings);
    if (data)
        memcpy(p + at, payload, data);
    b->used = static_cast<uint32_t>(total);
    return b;
}

// Returns the payload size, 0 without payload or data, -1 for a malformed message. The outputs are
// cleared first and set only after the last check, so a failure leaves them null.
int32_t hme_io_unserialize(const hme_io_buffer_t* b, const char** target, const char** name,
                           const char** format, const void** payload) {
    const char** outs[3] = {name, target, format};
    for (const char** o : outs) {
        if (o)
            *o = nullptr;
    }
    if (payload)
        *payload = nullptr;
    if (!b || !b->data)
        return 0;
    // Everything comes from another task or process: every length is checked against what
    // arrived before anything is pointed at.
    if (b->used < HME_IO_HEADER || b->used > b->capacity)
        return -1;
    const unsigned char* p = b->data;
    uint32_t total = hm_value_load<uint32_t>(p);
    if (total != b->used)
        return -1;
    uint32_t len[3];
    uint32_t strings = 0;
    for (int i = 0; i < 3; ++i) {
        len[i] = hm_value_load<uint16_t>(p + 4 + 2 * i);
        // Even an empty string has length 1; with 0 the terminator check below would read before
        // the string.
        if (len[i] == 0)
            return -1;
        strings += len[i];
    }
    uint64_t head = uint64_t{HME_IO_HEADER} + strings + fill_of(strings);
    if (head > total)
        return -1;
    uint32_t at = HME_IO_HEADER;
    const char* s[3];
    for (int i = 0; i < 3; ++i) {
        s[i] = reinterpret_cast<const char*>(p + at);
        if (s[i][len[i] - 1] != '\0')
            return -1;
        at += len[i];
    }
    for (int i = 0; i < 3; ++i) {
        if (outs[i])
            *outs[i] = s[i];
    }
    uint32_t size = total - static_cast<uint32_t>(head);
    if (payload)
        *payload = size ? p + head : nullptr;
    return static_cast<int32_t>(size);
}

int hme_io_send(hme_io_t* io, const hme_io_buffer_t* b) {
    if (!io)
        return -1;
    return hme_io_send_within(io, b, (io->mode & HME_IO_NONBLOCK) ? NO_WAIT : WAIT_FOREVER);
}

int hme_io_send_within(hme_io_t* io, const hme_io_buffer_t* b, int ticks) {
    if (!io || !b)
        return -1;
    if (msgQSend(io->queue, b->data, b->used, ticks, MSG_PRI_NORMAL) != OK) {
        fail(io);
        return -1;
    }
    return 0;
}

int hme_io_receive(hme_io_t* io, hme_io_buffer_t** buffer) {
    return hme_io_receive_within(io, buffer, WAIT_FOREVER);
}

int hme_io_receive_within(hme_io_t* io, hme_io_buffer_t** buffer, int ticks) {
    if (!io || !buffer)
        return -1;
    bool fresh = !*buffer;
    int32_t max = hme_io_max_message(io);
    // Room for the largest message the queue allows, or 100 bytes when that is smaller or can't be
    // read.
    uint32_t want = max > 100 ? static_cast<uint32_t>(max) : 100u;
    hme_io_buffer_t* b = hme_io_size_buffer(*buffer, want);
    if (!b) {
        io->last_errno = ENOMEM;
        return -1;
    }
    *buffer = b;
    // A finite ticks value overrides the mode; with WAIT_FOREVER a non-blocking handle still
    // returns at once.
    int timeout = (io->mode & HME_IO_NONBLOCK) ? NO_WAIT : WAIT_FOREVER;
    if (ticks != WAIT_FOREVER)
        timeout = ticks;
    ssize_t n = msgQReceive(io->queue, b->data, b->capacity, timeout);
    if (n < 0) {
        fail(io);
        // Only a buffer made by this call is freed; the caller's own stays, possibly larger, with
        // its old used value.
        if (fresh) {
            hme_io_free_buffer(b);
            *buffer = nullptr;
        }
        return -1;
    }
    b->used = static_cast<uint32_t>(n);
    return static_cast<int>(n);
}

int32_t hme_io_max_message(hme_io_t* io) {
    if (!io)
        return -1;
    int n = msgQMaxMsgLength(io->queue);
    return n == ERROR ? -1 : n;
}

// out[0] is an index into the texts of hme_io_get_error_message, so both must change together;
// out[1] is the raw error number. A later success doesn't clear last_errno.
void hme_io_get_error_codes(hme_io_t* io, int32_t out[2]) {
    int32_t e = io ? io->last_errno : 0;
    int32_t code = 0;
    if (e != 0) {
        // The unit's numbers (11, 12, 60) are EAGAIN, ENOMEM and ETIMEDOUT by name; the queue
        // layer reports its own "unavailable" and "time-out" codes for the same conditions.
        if (e == EAGAIN || e == S_objLib_OBJ_UNAVAILABLE) {
            code = 4;
        } else if (e == ENOMEM) {
            code = 2;
        } else if (e == ETIMEDOUT || e == S_objLib_OBJ_TIMEOUT) {
            code = 5;
        } else {
            code = 1;
        }
    }
    out[0] = code;
    out[1] = e;
}

const char* hme_io_get_error_message(hme_io_t* io) {
    static const char* const texts[] = {"No error",     "Unknown error",      "Out of memory",
                                        "Access error", "Message queue full", "Timeout occurred"};
    if (!io)
        return texts[0];
    int32_t codes[2];
    hme_io_get_error_codes(io, codes);
    return texts[codes[0]];
}

// Start with *offset at 0 and call until the result isn't 1: 0 is the end, -1 a malformed record,
// at which *offset stays. A record is 2 bytes total length, 2 key length, 4 value size, 8 format,
// then key and value; the key temp with a 4-byte value takes 16 + 5 + 4 = 25.
int hme_io_mdata_next(const void* payload, uint32_t size, uint32_t* offset, hme_io_mdata_t* out) {
    if (!payload || !offset || *offset >= size)
        return 0;
    const auto* p = static_cast<const unsigned char*>(payload) + *offset;
    uint32_t left = size - *offset;
    if (left < 16)
        return -1;
    uint32_t rec = hm_value_load<uint16_t>(p);
    uint32_t klen = hm_value_load<uint16_t>(p + 2);
    uint32_t vsize = hm_value_load<uint32_t>(p + 4);
    // A record must hold its own parts and fit what is left; a length of 0 would never advance.
    if (klen == 0 || uint64_t{16} + klen + vsize > rec || rec > left)
        return -1;
    const char* fmt = reinterpret_cast<const char*>(p + 8);
    const char* key = reinterpret_cast<const char*>(p + 16);
    if (!memchr(fmt, '\0', 8) || key[klen - 1] != '\0')
        return -1;
    out->key = key;
    memcpy(out->format, fmt, 8);
    out->format[8] = '\0';
    // The value follows the key directly and may be unaligned, so copy it out instead of casting
    // the pointer.
    out->value = p + 16 + klen;
    out->value_size = vsize;
    *offset += rec;
    return 1;
}

// Adds one record behind used, in the layout that hme_io_mdata_next reads; null starts a new
// buffer. The format is limited to 7 characters so that a zero remains in its 8 bytes, and the
// record to 65535 bytes by its 2-byte length.
hme_io_buffer_t* hme_io_mdata_append(hme_io_buffer_t* b, const char* key, const char* format,
                                     const void* value, uint32_t size) {
    if (!key || !format || strlen(format) > 7)
        return nullptr;
    size_t klen = strlen(key) + 1;
    uint64_t rec = 16 + klen + size;
    if (rec > UINT16_MAX)
        return nullptr;
    uint32_t used = b ? b->used : 0;
    b = hme_io_size_buffer(b, used + static_cast<uint32_t>(rec));
    if (!b)
        return nullptr;
    unsigned char* p = b->data + used;
    hm_value_store<uint16_t>(p, static_cast<uint16_t>(rec));
    hm_value_store<uint16_t>(p + 2, static_cast<uint16_t>(klen));
    hm_value_store<uint32_t>(p + 4, size);
    memset(p + 8, 0, 8);
    memcpy(p + 8, format, strlen(format));
    memcpy(p + 16, key, klen);
    if (size)
        memcpy(p + 16 + klen, value, size);
    b->used = used + static_cast<uint32_t>(rec);
    return b;
}

int hme_io_payload_fits(const char* format, const void* value, uint32_t size) {
    if (!format || !*format)
        return 0;
    int32_t fixed = hm_format_calculate_size(format, nullptr);
    if (fixed < 0 || static_cast<uint32_t>(fixed) > size)
        return 0;
    if (strstr(format, "1s0") && (!value || !memchr(value, '\0', size)))
        return 0;
    // A format with neither a fixed part nor a string describes no value, so no payload fits it.
    return fixed > 0 || strstr(format, "1s0") ? 1 : 0;
}
