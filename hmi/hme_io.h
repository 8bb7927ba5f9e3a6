// IO channels: named message queues "/hme-<channel>" of the unit, each message one whole event
// (name, target, format, payload). Used on both sides: by the engine's "hmio" plug-in, which
// receives on its channel, and by other tasks and processes (tools/hmio).
//
// Message (native byte order, little-endian here): u32 total length, u16 name length, u16
// target length, u16 format length (each with its NUL), u16 reserved, the three strings, fill to
// a multiple of 8 of the three string lengths, then the payload.
#pragma once

#include <cstddef>
#include <cstdint>

struct RtosMsgQ;
struct hm_plugin_t;

struct hme_io_buffer_t {
    unsigned char* data;
    uint32_t capacity;
    uint32_t used;
};

struct _hme_io_ {
    int32_t last_errno;
    char* queue_name;  // only on the side that created the queue
    uint32_t mode;
    RtosMsgQ* queue;
};
using hme_io_t = _hme_io_;

// Open modes (bit 4 makes the handle non-blocking).
inline constexpr uint32_t HME_IO_READER = 0;
inline constexpr uint32_t HME_IO_EXCL_READER = 1;
inline constexpr uint32_t HME_IO_WRITER = 2;
inline constexpr uint32_t HME_IO_NONBLOCK = 16;
inline constexpr uint32_t HME_IO_HEADER = 12;

hme_io_t* hme_io_open(const char* name, uint32_t mode);
void hme_io_close(hme_io_t* io);
hme_io_buffer_t* hme_io_serialize(hme_io_buffer_t* buffer, const char* target, const char* name,
                                  const char* format, const void* payload, uint32_t size);
// Points the outputs into the message held by buffer and returns the payload size. A message
// whose lengths do not add up (header, strings without their NUL, a total other than the bytes
// held) gives -1 and null outputs; a null buffer gives 0 and null outputs.
int32_t hme_io_unserialize(const hme_io_buffer_t* buffer, const char** target, const char** name,
                           const char** format, const void** payload);
int hme_io_send(hme_io_t* io, const hme_io_buffer_t* buffer);
// As hme_io_send, but a full channel is waited on for at most `ticks` whatever the open mode.
int hme_io_send_within(hme_io_t* io, const hme_io_buffer_t* buffer, int ticks);
int hme_io_receive(hme_io_t* io, hme_io_buffer_t** buffer);
// As hme_io_receive, but an empty channel is waited on for at most `ticks` whatever the open
// mode (WAIT_FOREVER: as the mode says).
int hme_io_receive_within(hme_io_t* io, hme_io_buffer_t** buffer, int ticks);
hme_io_buffer_t* hme_io_size_buffer(hme_io_buffer_t* buffer, uint32_t size);
void hme_io_zero_buffer(hme_io_buffer_t* buffer);
void hme_io_free_buffer(hme_io_buffer_t* buffer);
int32_t hme_io_max_message(hme_io_t* io);
void hme_io_get_error_codes(hme_io_t* io, int32_t out[2]);
const char* hme_io_get_error_message(hme_io_t* io);

// One record of a "hmio.mdata_set" payload: u16 record length (with this 16-byte head), u16 key
// length (with its NUL), u32 value size, 8 bytes of format (NUL within), key, value.
struct hme_io_mdata_t {
    const char* key;
    char format[9];
    const void* value;
    uint32_t value_size;
};
// Reads the record at *offset of payload and advances *offset: 1 with a record, 0 at the end,
// -1 for a record that does not fit what is left (a record length below its own parts, a key
// without its NUL, a format without its NUL).
int hme_io_mdata_next(const void* payload, uint32_t size, uint32_t* offset, hme_io_mdata_t* out);
// Appends one record to buffer's used bytes (buffer grows); null when it cannot.
hme_io_buffer_t* hme_io_mdata_append(hme_io_buffer_t* buffer, const char* key, const char* format,
                                     const void* value, uint32_t size);
// 1 when size bytes at value hold a whole value of format (a text needs its NUL), else 0.
int hme_io_payload_fits(const char* format, const void* value, uint32_t size);

int hme_plugin_hmio(hm_plugin_t* descriptor);
