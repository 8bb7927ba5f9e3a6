// Availability of the logging drives (with a settling time for USB), the readiness test of the
// measurements, the preparation of the internal partitions at start (with format requests to the
// formatting service of another process), the FNX texts and the copy of a closed measurement
// file to another drive.
#pragma once

#include <cstdint>

inline constexpr uint32_t MEAS_FORMAT_MSG_LEN = 17;
inline constexpr const char* MEAS_FORMAT_QUEUE = "/MeasAppFormat";
inline constexpr const char* MEAS_FORMAT_ACK_QUEUE = "/MeasAppFormatAck";

int meas_app_driveAvailable(const char* name, uint8_t partition, uint32_t* info);
int meas_app_driveAvailableService(const char* name);
// -1 unknown or absent, 0 usable, otherwise the milliseconds still to wait.
int meas_app_driveAvDebounce(const char* name);
int meas_app_DiskReady(int index);
int meas_app_DisksReady();
int meas_app_BootPrepareDisks(int pollTicks, int timeoutTicks);
int meas_app_BootPrepareDisks_checkDir(int devIdx);
int meas_app_BootPrepareDisks_format(int devIdx);
// Whole FNX text (free() it) of measurement 0 or 2, nullptr otherwise.
char* meas_app_get_FNXConfiguration(int index, uint32_t* length);
void meas_app_copyFileTask(uint16_t outing, uint16_t lap, uint16_t absLap, uint16_t fragment,
                           uint8_t measIndex, const char* destDrive, uint8_t releaseName);
int meas_app_copyLastFileTask();
// A file on a removable drive that the drive's removal cut while fd held it open: it is
// closed (read-only) once the drive is back, if it is still as the cut left it.
void meas_app_noteCutFile(const char* unitPath, int fd);
// Marks read-only the files on the drive that its removal cut, once the drive is available
// again; the number marked.
int meas_app_closeCutFiles(const char* drive);
int meas_app_filenameGetDrive(const char* path, char* drive, const char** colon);
