// The logging application's way into the storage pipeline of a measurement index. A handle
// names one pipeline; every function accepts a missing or stale handle and then does nothing
// (or reports the neutral value).
#pragma once

#include <cstdint>

#include "logging/store/store_action.h"

// Slot number and generation: a handle of a deleted pipeline is refused, never followed.
using MeasPreTrigHandle = uint32_t;
inline constexpr MeasPreTrigHandle MEAS_PRETRIG_NONE = 0;

MeasPreTrigHandle meas_app_PreTrigInit(int measIdx, float seconds);
void meas_app_PreTrigDelete(MeasPreTrigHandle h);
void meas_app_PreTrigArm(MeasPreTrigHandle h);
void meas_app_PreTrigTrigger(MeasPreTrigHandle h);
void meas_app_PreTrigGetMeasVarsPT(MeasPreTrigHandle h, uint8_t* state, uint32_t* bytes,
                                   uint32_t* peakBytes, uint32_t* count, uint32_t* peakCount);
void meas_app_PreTrigGetMeasVarsBE(MeasPreTrigHandle h, uint32_t* bytes, uint32_t* peakBytes,
                                   uint32_t* count, uint32_t* peakCount);
struct MeasAppStore_FileInfo_s;

// Opens a file of the file store: the info's vfIdx is valid afterwards when the virtual file
// was created (which then owns the info). The new index, or -1.
int meas_app_PreTrigOpenFile(MeasPreTrigHandle h, MeasAppStore_FileInfo_s* info);
// Takes over buf (new[]).
void meas_app_PreTrigPutMeasFrame(MeasPreTrigHandle h, int vfIdx, uint8_t* buf, int length,
                                  uint32_t firstTs, uint32_t lastTs);
void meas_app_PreTrigPutMeasFrameCopy(MeasPreTrigHandle h, int vfIdx, const void* data, int length,
                                      uint32_t firstTs, uint32_t lastTs);
void meas_app_PreTrigPutMetaDataCopy(MeasPreTrigHandle h, const void* data, uint32_t length,
                                     uint32_t ts, uint8_t type);
void meas_app_PreTrigPutMetaDataVfCopy(MeasPreTrigHandle h, int vfIdx, const void* data,
                                       uint32_t length, uint8_t type);
void meas_app_PreTrigCloseFile(MeasPreTrigHandle h, int vfIdx);
void meas_app_PreTrigCopyFile(MeasPreTrigHandle h, const measure::store::CopyFile_t* copy);
void meas_app_PreTrigFlushFile(MeasPreTrigHandle h, int vfIdx);
void meas_app_PreTrigFlushDir(MeasPreTrigHandle h);
bool meas_app_PreTrigIsInternalDataFlushed();
bool meas_app_PreTrigIsOfflineDataFlushed();
void meas_app_PreTrigMeasStop(uint32_t keepTelemetry);
bool meas_app_PreTrigMeasRunning(MeasPreTrigHandle h);
int meas_app_PreTrigCheckFragment(MeasPreTrigHandle h);
void meas_app_PreTrigTriggerFragment(MeasPreTrigHandle h);

// The streaming output this system does not have.
int meas_app_hst_create();
void meas_app_hst_stop();
void meas_app_hst_FNX_atStart();
void meas_app_hst_getMeasVars();
int meas_app_hst_sending();
