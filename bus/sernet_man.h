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
