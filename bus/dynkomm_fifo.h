// Data FIFOs: a ring of power-of-two slots that carries the samples of one measurement list from
// exactly one writing task to exactly one reading task without a lock, in queue mode (every
// sample delivered once, in order) or latest-value mode (the reader gets the newest sample). A
// FIFO is named across processes and devices by a handle of the FIFO handle table.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "bus/magic_number.h"

inline constexpr uint16_t DYNKOMM_MARKER_ALIVE = 0xA710;
inline constexpr uint16_t DYNKOMM_MARKER_DEAD = 0xDEAD;
inline constexpr uint16_t DYNKOMM_FLAG_QUEUE = 0x0001;  // queue mode; clear: latest-value mode
inline constexpr uint16_t DYNKOMM_TRANSPORT_LOCAL = 0;
inline constexpr uint16_t DYNKOMM_TRANSPORT_ETH = 0xF0;
inline constexpr uint16_t DYNKOMM_TRANSPORT_LOCSOCK = 0xF1;
// Largest slot count: a power of two that fits the u16 field.
inline constexpr uint16_t DYNKOMM_MAX_SLOTS = 32768;

// Entry states of the FIFO handle table.
inline constexpr uint32_t DYNKOMM_ENTRY_RESERVED = 0;
inline constexpr uint32_t DYNKOMM_ENTRY_PREPARED = 1;
inline constexpr uint32_t DYNKOMM_ENTRY_ACTIVE = 2;

// The header; the slots follow (slot i at slot_size * i bytes behind the header).
struct dynkomm_fifo_t {
    dynkomm_fifo_t* next;  // link in the per-raster sender list of the path manager
    uint32_t own_handle;
    uint32_t peer_handle;
    uint16_t transport;
    uint16_t src_pid;
    uint16_t dst_pid;
    uint16_t slots;
    uint16_t mask;
    uint16_t slot_size;
    uint16_t raster;
    uint16_t flags;
    std::atomic<uint16_t> marker;
    // 1 while a server list samples into the FIFO: it is not released before the list lets go.
    std::atomic<uint8_t> held_by_list;
    uint8_t* slot_base;
    // Each index is written by one side only (release) and read by the other (acquire).
    alignas(64) std::atomic<uint32_t> write_index;
    uint32_t writer_cached_read;  // writer's last view of read_index
    uint32_t writer_slot;         // latest-value mode: the slot the writer fills
    alignas(64) std::atomic<uint32_t> read_index;
    uint32_t reader_cached_write;  // reader's last view of write_index
    uint32_t reader_slot;          // latest-value mode: the slot the reader holds
    uint32_t reader_taken;         // latest-value mode: write count of the sample held
    // Latest-value mode: the newest complete slot, exchanged between writer and reader so that
    // neither ever touches the slot the other one holds.
    alignas(64) std::atomic<uint64_t> newest;
};

// Path-error record: the FIFO header fields that a diagnosis needs.
struct dynkomm_err_record_t {
    uint32_t own_handle;
    uint32_t peer_handle;
    uint32_t read_index;
    uint32_t write_index;
    uint16_t transport;
    uint16_t marker;
    uint16_t src_pid;
    uint16_t dst_pid;
    uint16_t slots;
    uint16_t mask;
    uint16_t slot_size;
    uint16_t raster;
    uint16_t flags;
};
struct dynkomm_err_entry_t {
    uint32_t code;
    dynkomm_err_record_t record;
};
inline constexpr uint32_t DYNKOMM_ERR_ENTRIES = 8;
inline constexpr uint32_t DYNKOMM_ERR_LOCAL_PATH_PID = 0xE000;
extern dynkomm_err_entry_t dynkomm_err_mem[DYNKOMM_ERR_ENTRIES];
extern uint32_t dynkomm_error_ctr;

// The FIFO handle table.
extern magicNumber_table_t* dynkomm_magics;

// The data-path manager builds and releases the FIFOs that cross devices; it plugs in here.
struct dynkomm_path_ops_t {
    dynkomm_fifo_t* (*create_source)(uint32_t handle, uint16_t src_pid, uint32_t peer_handle,
                                     uint16_t dst_pid, uint16_t raster, uint16_t slots,
                                     uint16_t slot_size, uint16_t flags);
    dynkomm_fifo_t* (*create_sink)(uint32_t handle, uint16_t src_pid, uint16_t raster,
                                   uint16_t slots, uint16_t slot_size, uint16_t flags);
    bool (*deschedule)(dynkomm_fifo_t* fifo);  // out of its sender list; false if not listed
    bool (*release)(dynkomm_fifo_t* fifo);     // false if the marker was wrong
};
void dynkomm_set_path_ops(const dynkomm_path_ops_t* ops);

// Handles and table.
uint8_t dynkomm_ini();
uint32_t dynkomm_get_magic();
int dynkomm_free_magic(uint32_t handle);
int dynkomm_free_magic_direct(uint32_t handle);
void dynkomm_1s();

// FIFO entries.
uint32_t dynkomm_fifo_reserve(uint16_t pid);
bool dynkomm_fifo_prepare(uint32_t handle);
bool dynkomm_fifo_set(uint32_t handle, dynkomm_fifo_t* fifo);
// 1 and the FIFO when active; 2 and null when valid but not active; 0 and null when not valid.
int dynkomm_get_fifo(uint32_t handle, dynkomm_fifo_t** fifo);

// Creation and removal. Slot counts must be a power of two from 1 to 32768.
dynkomm_fifo_t* dynkomm_fifo_create(uint32_t handle, uint16_t src_pid, uint32_t peer_handle,
                                    uint16_t dst_pid, uint16_t raster, uint16_t slots,
                                    uint16_t slot_size, uint16_t flags);
dynkomm_fifo_t* dynkomm_fifo_create_local(uint32_t handle, uint16_t raster, uint16_t slots,
                                          uint16_t slot_size, uint16_t flags);
dynkomm_fifo_t* dynkomm_fifo_link(uint32_t peer_handle, uint16_t own_pid, uint16_t requester_pid,
                                  uint16_t raster, uint16_t slots, uint16_t slot_size,
                                  uint16_t flags);
uint32_t dynkomm_fifo_activate(uint32_t handle, uint16_t src_pid, uint16_t raster, uint16_t slots,
                               uint16_t slot_size, uint16_t flags);
uint32_t dynkomm_fifo_unlink(uint16_t requester_pid, uint16_t own_pid, uint32_t handle);
// The FIFO leaves its sender list (if it is in one) before it is released; a FIFO that a server
// list still samples into is kept (false, nothing changed).
bool dynkomm_fifo_free(uint32_t handle);
// Block of a FIFO (header and slots), zeroed, alive, not entered in the handle table; nullptr
// for an unusable slot count. The path manager builds its FIFOs with it.
dynkomm_fifo_t* dynkomm_fifo_alloc(uint16_t slots, uint16_t slot_size, uint16_t flags);
// Marker check, 0xDEAD, free. False when the marker was not alive.
bool dynkomm_fifo_release(dynkomm_fifo_t* fifo);
// Offline slot count of a sending FIFO in queue mode, by raster.
uint16_t dynkomm_offline_slots(uint16_t raster);
// True for a slot count a FIFO can have.
bool dynkomm_slots_valid(uint32_t slots);

// Data.
uint8_t* dynkomm_write(dynkomm_fifo_t* fifo);
void dynkomm_writedone(dynkomm_fifo_t* fifo);
const uint8_t* dynkomm_read(dynkomm_fifo_t* fifo);
void dynkomm_readdone(dynkomm_fifo_t* fifo);

// Path errors.
void dynkomm_error(uint32_t code, const dynkomm_fifo_t* fifo);
void dynkomm_error_ini();
