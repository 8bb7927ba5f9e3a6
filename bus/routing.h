// Routing table: for each of the 64 PIDs of the network, how a command or data frame for it
// leaves this process. Also the completion references: short replies (0x103 to 0x107) that hand
// a result or a payload back to whoever sent a request.
#pragma once

#include <atomic>
#include <cstdint>

inline constexpr uint16_t ROUTING_PIDS = 64;

// Route kinds; every other value is unreachable.
inline constexpr uint32_t ROUTING_UNREACHABLE = 0;
inline constexpr uint32_t ROUTING_LOCAL = 1;
inline constexpr uint32_t ROUTING_ETHERNET = 2;
inline constexpr uint32_t ROUTING_LOCAL_SOCKET = 3;

// One entry. Routing decisions use only the kind, which is written with one store.
struct routing_entry_t {
    std::atomic<uint32_t> kind;
    std::atomic<uint32_t> parameter;  // peer IPv4 address for a route learnt from presence
};
// A plain copy of an entry, as commands carry it.
struct routing_route_t {
    uint32_t kind;
    uint32_t parameter;
};

extern routing_entry_t local_routing_tab[ROUTING_PIDS];

// All entries unreachable, the own PID local. True if the own PID is below 64.
bool routing_ini();
// Entry of a PID (read-only); a shared unreachable entry for 64 and above.
const routing_entry_t* routing_get_next(uint16_t pid);
// 1 if applied to first..last, 0 (logged) unless both are below 64 and first <= last.
int routing_set_table_entries(const routing_route_t& entry, uint16_t first_pid, uint16_t last_pid);
bool routing_set_table_destination_local(uint16_t pid);

// Command handlers (whole message, wire byte order); served on the command task.
void routing_set_table_entries_cmd(uint8_t* msg);
void routing_set_table_entries_by_list_cmd(uint8_t* msg);
void routing_initialize_routing_table_cmd(uint8_t* msg);
void routing_return_cmd(uint8_t* msg);
void routing_return_false_cmd(uint8_t* msg);
void routing_bounce_cmd(uint8_t* msg);
void routing_bounce_return_cmd(uint8_t* msg);
void routing_return_func(uint8_t* msg);

// Completion references. An originator registers what a completion shall do and puts the
// returned reference (never 0; 0 = no room) into its request; the answering side returns it as
// the peer reference of 0x103, 0x104, 0x106 or 0x107. A completion that does not come within
// ROUTING_COMPLETION_TIMEOUT_MS is dropped, and a late one is then ignored like an unknown one.
inline constexpr uint32_t ROUTING_COMPLETIONS = 256;
inline constexpr uint32_t ROUTING_COMPLETION_TIMEOUT_MS = 10000;

// 0x103 sets *flag to 1, 0x104 to 0.
uint32_t routing_completion_flag(uint16_t* flag);
// 0x106 calls it with the payload; 0x103, 0x104 and 0x107 call it with the whole message.
using routing_completion_fn = void (*)(void* context, const uint8_t* data, uint32_t length);
uint32_t routing_completion_callback(routing_completion_fn fn, void* context);
// Forgets a pending completion (its originator no longer waits).
void routing_completion_cancel(uint32_t reference);
// Pending completions (ageing applied).
uint32_t routing_completion_pending();
