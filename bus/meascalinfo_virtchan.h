// The virtual channel list: a task reads "cfg:/channels.zip" once after start and enters its
// channels in the variable registry, then tells the measurement server that the registry is
// complete.
#pragma once

#include <cstdint>

inline constexpr const char* MEASCALINFO_ARCHIVE = "cfg:/channels.zip";

// Spawns the list task "r_meascalinfo".
void meascalinfo_virtchan_ini();
// The task's body (tests call it directly).
void meascalinfo_virtchan_task();
// Reads a decompressed channel list and registers its channels (own PID's under RVTChannels,
// all under MasterChannels). Returns the number of channels counted; throws the reader's
// message text.
uint32_t meascalinfo_readChannelList(const char* text, uint8_t ownPid);
