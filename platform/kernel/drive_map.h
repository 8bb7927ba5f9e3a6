// The unit's drives as folders under the unit root: "cfg:" -> cfg, "c:" -> c, "meas:" -> meas,
// "meas2:" -> meas2, "usb_meas:" -> usb_meas, "/romfs" -> romfs.
#pragma once

#include <cstddef>
#include <string>

// Resolves a unit path ("cfg:/CAN.xml", "cfg:rtracks.xml", "c:/display/x", "meas:", "/romfs/a")
// into the host path under the unit root. Backslashes count as separators, "." and empty
// components are dropped, ".." is allowed only while it stays inside the drive. False when the
// path names no drive, leaves its drive (also through a symbolic link of an existing part of the
// path), or does not fit into size bytes.
bool driveResolve(const char* unitPath, char* hostPath, size_t size);
// The same into a string; empty when refused.
std::string driveResolve(const char* unitPath);

// The host folder of a drive name ("cfg:", "meas2:", "/romfs"); empty when it names no drive.
std::string driveFolder(const char* driveName);

// Whether a host path lies inside a host folder once symbolic links of its existing part are
// resolved (the folder itself counts as inside).
bool drivePathInside(const std::string& hostPath, const std::string& hostFolder);
