// Data paths: how the samples of one server list reach their consumer. For a consumer in this
// process the path is one local FIFO that the gateway reads directly; for a consumer elsewhere a
// sending FIFO here, shipped by the network send rasters, and a receiving FIFO at the consumer.
// The path manager keeps the sending FIFOs in per-raster sender lists.
#pragma once

#include <cstdint>

#include "bus/dynkomm_fifo.h"

inline constexpr uint32_t SERNET_RASTERS = 20;

// Provider side. Opens the path of a server list; the completion reference gets command 0x107
// with {context, FIFO reference, consumer-side FIFO reference, own PID} (references 0 when no
// path could be made). Returns the FIFO-table handle of the local FIFO made now (0 otherwise),
// so that the list can release it should the completion never arrive.
uint32_t dynkomm_openpath(uint16_t own_pid, uint16_t requester_pid, uint16_t sample_size,
                          uint16_t raster, uint16_t slots, uint16_t queue_flag, uint32_t completion,
                          uint32_t context);
void dynkomm_closepath(uint16_t own_pid, dynkomm_fifo_t* fifo, uint16_t requester_pid);
void dynkomm_tidy_up(uint8_t* msg);  // 0x1100
// Remote paths: the sending FIFO is built and 0x300 goes to the requester; its answer (0x107)
// links the FIFO and hands the answer on to the completion.
uint32_t dynkomm_open_serial_network_path(uint16_t own_pid, uint16_t requester_pid,
                                          uint16_t slot_size, uint16_t raster, uint16_t slots,
                                          uint16_t queue_flag, uint32_t completion,
                                          uint32_t context, uint32_t route_kind);
void dynkomm_open_serial_network_path_reply(uint8_t* msg);
void dynkomm_close_SerNet_path(dynkomm_fifo_t* fifo, uint16_t requester_pid);

// Consumer side of remote paths.
void SerNet_man_openpath(uint8_t* msg);   // 0x300
void SerNet_man_closepath(uint8_t* msg);  // 0x301
dynkomm_fifo_t* SerNet_man_reserve(uint16_t slot_size, uint16_t slots, uint16_t flags,
                                   uint16_t raster, uint16_t source_pid,
                                   uint32_t provider_reference);
void SerNet_man_send_openreply(uint16_t provider_pid, uint32_t completion,
                               uint32_t provider_fifo_reference, uint32_t context, uint32_t handle,
                               uint16_t own_pid, dynkomm_fifo_t* fifo);
// The gateway took the receiving FIFO of this handle into a running list; a receiving FIFO that
// no list takes within 3 s is released.
void SerNet_man_path_activated(uint32_t handle);
// Ages the receiving FIFOs and path requests not yet answered (10 ms).
void SerNet_man_10ms();

// Send passes of the network send rasters and the frame senders of the network transport.
struct sernet_frame_sender_t {
    // header: 8-byte data-frame header; 1 when the frame was taken.
    int (*send_online)(const uint8_t* header, const uint8_t* slot, uint16_t length);
    int (*send_offline)(const uint8_t* header, const uint8_t* slot, uint16_t length);
    void (*flush)(int offline);
};
void SerNet_man_set_frame_sender(const sernet_frame_sender_t* sender);
// The network receivers look receiving FIFOs up by handle and write into them; before such a FIFO
// is freed, this waits until no receiver still holds one it looked up earlier.
void SerNet_man_set_receive_quiesce(void (*quiesce)());
void SerNet_man_sender_online(uint32_t raster);
void SerNet_man_sender_offline(uint32_t raster);
void SerNet_man_flush_online();
void SerNet_man_flush_offline();
// Receiving FIFOs waiting for their list (diagnostics, tests).
uint32_t SerNet_man_pending_count();

// Sender lists.
void SerNet_man_ini();
void SerNet_man_start_sending(dynkomm_fifo_t* fifo);
bool SerNet_man_stop_sending(dynkomm_fifo_t* fifo);
bool SerNet_man_release_fifo(dynkomm_fifo_t* fifo);
void SerNet_man_1s();

// FIFO functions of the data FIFOs.
bool sernet_man_fifo_prepare_sink(uint32_t handle);
dynkomm_fifo_t* sernet_man_fifo_create_source(uint32_t peer_handle, uint32_t own_handle,
                                              uint16_t src_pid, uint16_t dst_pid, uint16_t raster,
                                              uint16_t slot_size, uint16_t flags);
bool sernet_man_fifo_delete_source(dynkomm_fifo_t* fifo);
bool sernet_man_fifo_delete_sink(dynkomm_fifo_t* fifo);
// Sending FIFOs in the sender lists (diagnostics, tests).
uint32_t SerNet_man_sending_count();
