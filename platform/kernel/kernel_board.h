// Records and knobs of the board services that the host only records: EPK forwarding 2700,
// settings 2704, network address and gateway 2705/2706, USB reset 2708, and drive state 2694.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

std::string kernelEpk();  // the last forwarded EPK text (at most 32 characters)
std::vector<std::pair<uint32_t, uint32_t>> kernelSettings();  // (setting, value) in call order
std::vector<std::string> kernelNetCommands();  // texts of 2705 and 2706 in call order
std::vector<std::pair<uint32_t, uint32_t>> kernelUsbRequests();  // (kind, value)
void kernelBoardRecordsClear();

// A drive is mounted when its folder exists and it is not unmounted by this knob.
void kernelDriveSetMounted(const char* driveName, bool mounted);
bool kernelDriveMounted(const char* driveName);
