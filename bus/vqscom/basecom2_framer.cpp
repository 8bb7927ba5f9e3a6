// The framers of the network transport: blocks of data frames and their sending.
#include "bus/vqscom/basecom2_framer_internal.h"

#include <sys/socket.h>

#include <cstring>

#include "bus/dynkomm_fifo.h"
#include "frame/syslogx.h"
#include "platform/rtos/rtos.h"

namespace bc2 {

namespace {

// Gathers data frames into blocks of up to 1472 bytes and sends a block when the next frame no
// longer fits. Each framer has two halves and fills one at a time: half is the byte offset of the
// current one, fill its used bytes and sent the part already gone. A put first makes room by
// sending, then appends header and payload; a block that did not leave completely stays for the
// next attempt. All of this runs under the framer's mutex, and the append itself relies on the
// caller having checked the room.
void framer_append(bc2_framer_t* f, const uint8_t* header, const uint8_t* payload, uint16_t len) {
    uint8_t* w = f->data + f->half + f->fill;
    memcpy(w, header, DYNKOMM_HDR_SIZE);
    if (len > 0) {
        memcpy(w + DYNKOMM_HDR_SIZE, payload, len);
    }
    f->fill = static_cast<uint16_t>(f->fill + DYNKOMM_HDR_SIZE + len);
}

}  // namespace

void framer_ini(bc2_framer_t* f, uint32_t type) {
    // The first call makes the mutex, so it must come before other tasks can reach the framer;
    // create_channel does this before the record is published.
    if (f->mutex == nullptr) {
        f->mutex = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
        if (f->mutex == nullptr) {
            syslogx(LOG_ERR_152_P, "BC2_snd_framer_ini(): semMCreate failed - errno %s",
                    err_text());
            return;
        }
    }
    if (semTake(f->mutex, WAIT_FOREVER) != OK) {
        syslogx(LOG_ERR_152_P, "BC2_snd_framer_ini(): semTake failed - errno %s", err_text());
        return;
    }
    f->error = 0;
    f->fill = 0;
    f->sent = 0;
    f->type = type;
    f->half = 0;
    if (semGive(f->mutex) != OK) {
        syslogx(LOG_ERR_152_P, "BC2_snd_framer_ini(): semGive failed - errno %s", err_text());
    }
}

// Sends the unsent part of the current block; the framer's mutex is held.
SendResult framer_send(bc2_framer_t* f, int sock, const sockaddr_in* udp_to, int* taken_bytes) {
    const uint8_t* from = f->data + f->half + f->sent;
    const size_t want = static_cast<size_t>(f->fill - f->sent);
    ssize_t n;
    if (udp_to != nullptr) {
        n = sendto(sock, from, want, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(udp_to),
                   sizeof *udp_to);
    } else {
        // Neither send waits, so a slow peer cannot hold up the mutex; a full socket buffer shows
        // as an error. Without MSG_NOSIGNAL a broken stream would raise SIGPIPE.
        n = send(sock, from, want, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    *taken_bytes = static_cast<int>(n);
    if (n < 0) {
        return SendResult::Error;
    }
    if (static_cast<size_t>(n) < want) {
        // Only the offset moves: after 1000 of 1472 bytes the next call sends the remaining 472.
        // fill stays, so a small frame can still be appended behind.
        f->sent = static_cast<uint16_t>(f->sent + n);
        return SendResult::Partial;
    }
    f->error = 0;
    f->fill = 0;
    f->sent = 0;
    // The next block starts in the other half, at 1472 after 0 and at 0 after 1472.
    f->half = f->half == 0 ? BC2_BLOCK_SIZE : 0;
    return SendResult::All;
}

// The result only tells whether a block left: a frame merely appended gives 0 with *taken true.
// The early returns do not write *taken.
int framer_put(bc2_channel_t* ch, bc2_framer_t* f, int sock, const sockaddr_in* udp_to,
               const uint8_t* header, const uint8_t* payload, bool online, bool* taken) {
    const uint16_t len = bus_get16(header + 2);
    const char* fn = online ? "dyncom_send_eth_online()" : "dyncom_send_eth()";
    if (len > BC2_MAX_FRAME_PAYLOAD) {
        // No block holds such a frame.
        ch->send_errors++;
        return 0;
    }
    if (semTake(f->mutex, WAIT_FOREVER) != OK) {
        SYSLOGX_FLOOD(LOG_ERR_P, "%s:[0x%02x] semTake failed - errno %s", fn, ch->pid, err_text());
        return 0;
    }
    int result = 0;
    bool room = true;
    // With 1400 bytes filled, a payload of 100 exceeds 1472 and the block goes first. An empty
    // block needs no sending, as the length check above ensures that the frame fits.
    if (f->fill + DYNKOMM_HDR_SIZE + len > BC2_BLOCK_SIZE && f->fill > 0) {
        int bytes = 0;
        // Noted for the log before the call, which changes fill and sent.
        const int want = f->fill - f->sent;
        const uint16_t sent_before = f->sent;
        switch (framer_send(f, sock, udp_to, &bytes)) {
            case SendResult::All:
                (online ? ch->sent_mc_or_online : ch->sent)++;
                result = 1;
                break;
            case SendResult::Error:
                ch->send_errors++;
                // Logged once per run of the same failure; a complete send or a reset of the
                // framer clears the mark.
                if (f->error != 1) {
                    SYSLOGX_FLOOD(LOG_ERR_P, "%s:[0x%02x] socket send error - errno %s", fn,
                                  ch->pid, err_text());
                    f->error = 1;
                }
                // The old block still occupies the space, so the new frame is not stored.
                room = false;
                break;
            case SendResult::Partial:
                if (f->error != 2) {
                    SYSLOGX_FLOOD(
                        LOG_ERR_P,
                        "%s:[0x%02x] send buffer overrun, req %d only %d error_snd_pos %d "
                        "bytes of dynkom data sent",
                        fn, ch->pid, want, bytes, static_cast<int>(sent_before));
                    f->error = 2;
                }
                ch->send_errors++;
                room = false;
                break;
        }
    }
    if (room) {
        framer_append(f, header, payload, len);
    }
    if (taken != nullptr) {
        *taken = room;
    }
    if (semGive(f->mutex) != OK) {
        SYSLOGX_FLOOD(LOG_ERR_152_P, "%s: semGive failed - errno %s", fn, err_text());
    }
    return result;
}

}  // namespace bc2
