/*
 * Converts the two bus headers between big-endian wire bytes and structs, field by field, so that
 * host byte order, padding and alignment play no part. Each write function uses the offsets of its
 * read function, and the two must change together.
 */
#include "bus/bus_wire.h"

void comint_hdr_read(const uint8_t* wire, comint_hdr_t* hdr) {
    hdr->reserved0 = bus_get16(wire + 0);
    hdr->length = bus_get16(wire + COMINT_OFS_LENGTH);
    hdr->src_pid = bus_get16(wire + COMINT_OFS_SRC);
    hdr->dst_pid = bus_get16(wire + COMINT_OFS_DST);
    hdr->sender_ref = bus_get32(wire + COMINT_OFS_SREF);
    hdr->peer_ref = bus_get32(wire + COMINT_OFS_PREF);
    hdr->cmd = bus_get16(wire + COMINT_OFS_CMD);
    hdr->reserved1 = bus_get16(wire + 18);
}

// The reserved fields are written as well, so a header that is read and written back keeps all its
// 20 bytes.
void comint_hdr_write(const comint_hdr_t& hdr, uint8_t* wire) {
    bus_put16(wire + 0, hdr.reserved0);
    bus_put16(wire + COMINT_OFS_LENGTH, hdr.length);
    bus_put16(wire + COMINT_OFS_SRC, hdr.src_pid);
    bus_put16(wire + COMINT_OFS_DST, hdr.dst_pid);
    bus_put32(wire + COMINT_OFS_SREF, hdr.sender_ref);
    bus_put32(wire + COMINT_OFS_PREF, hdr.peer_ref);
    bus_put16(wire + COMINT_OFS_CMD, hdr.cmd);
    bus_put16(wire + 18, hdr.reserved1);
}

// Bytes 00 05 00 10 00 00 01 00 give dst_pid 5, length 16 and fifo 256.
void dynkomm_hdr_read(const uint8_t* wire, dynkomm_hdr_t* hdr) {
    hdr->dst_pid = bus_get16(wire + 0);
    hdr->length = bus_get16(wire + 2);
    hdr->fifo = bus_get32(wire + 4);
}

void dynkomm_hdr_write(const dynkomm_hdr_t& hdr, uint8_t* wire) {
    bus_put16(wire + 0, hdr.dst_pid);
    bus_put16(wire + 2, hdr.length);
    bus_put32(wire + 4, hdr.fifo);
}
