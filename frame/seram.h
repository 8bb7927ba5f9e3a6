// Calibration memory: the reference page holding the calibration dataset (identified by its EPK,
// protected by a CRC-16/ARC), the working page for online changes, the signal page and the two
// adaptation pages, all inside one area of 0x70000 bytes (frame/cal_layout.h).
#pragma once

#include <cstdint>

#include "frame/cal_layout.h"

struct SeramRegion {
    uint8_t* start;
    uint8_t* end;  // exclusive
    uint32_t virtStart;
    uint32_t virtEnd;  // exclusive
    uint32_t size;
};

struct SeramInfoT {
    SeramRegion area, refPage, refPayload, workPage, workPayload, signalPage, adaptPage,
        adaptVolatilePage;
    const char* epk;      // the built-in EPK
    uint32_t workOffset;  // 0x20000
    uint32_t epkOffset;   // 32
    uint16_t initialCrc;  // computed over the loaded payload at start
};
extern SeramInfoT SeramInfo;

// The error value measured by unresolvable handles: toggles between 0 and 0x7F7F7F7F.
extern uint32_t seramErrorToggle;

uint8_t seramInitialize();
const char* seramGetEPKPtr();
uint32_t seramGetEPKOffset();
uint8_t* seramGetActivePage();
uint16_t seramGetRefPageInitialCrc();
uint16_t seramGetRefPageActCrc();
uint8_t seramGetRefPageActive();
void seramGetCARID(uint8_t out[16]);
void seramGetENGID(uint8_t out[16]);

uint32_t seramGetVirtualRefpageAddr();
uint32_t seramGetRefpageSize();
uint32_t seramGetVirtualWorkpageAddr();
uint32_t seramGetWorkpageSize();
uint32_t seramGetVirtualSignalpageAddr();
uintptr_t seramGetSignalpageAddr();
uint32_t seramGetSignalpageSize();
uint32_t seramGetVirtualAdaptAddr();
uintptr_t seramGetAdaptAddr();
uint32_t seramGetAdaptSize();
uint32_t seramGetVirtualAdaptVolatileAddr();
uintptr_t seramGetAdaptVolatileAddr();
uint32_t seramGetAdaptVolatileSize();

uint8_t seramVirtualAddrIsRefpage(uint32_t virt);
uint8_t seramVirtualAddrIsWorkpage(uint32_t virt);
uint8_t seramVirtualAddrIsSignalpage(uint32_t virt);
uint8_t seramVirtualAddrIsAdaptpage(uint32_t virt);
uint8_t seramVirtualAddrIsAdaptVolatilepage(uint32_t virt);

void seramSetRefpageActive();
void seramSetWorkpageActive();
uint8_t seramReadMemory(uint8_t* destination, uint32_t virt, uint32_t length);
uint8_t seramDownload(uint32_t virt, const uint8_t* source, uint32_t length);
uint8_t seramCopyPage(uint32_t destinationVirt, uint32_t sourceVirt, uint32_t length);
uint8_t seramVirtualAddrRangeIsReadAccessAllowed(uint32_t virt, uint32_t length);
uint16_t seramBuildChksum(uint32_t virt, uint32_t length);
uint16_t seramChksumM16byAdd8(uint32_t virt, uint32_t length);
// Stores a snapshot of the reference page (task "r_seram"); done(0 or -1, context) when finished.
// 0 when the task could not start or a store is still running.
uint8_t seramCopyRefToFlashpage(void (*done)(int32_t result, void* context), void* context);
uint8_t seramCopyWorkToRefpage();
uint8_t seramCopyRefToWorkpage();
int32_t seram_CheckDataValidity(const uint8_t* buffer, uint32_t bufferSize, uint32_t dataSize);
int32_t seram_StoreToFile(const char* path, const uint8_t* data, uint32_t size);
int32_t seram_LoadFromFile(const char* path, uint8_t* data, uint32_t size, uint8_t* refresh);
uint8_t seram_nvwp_init();
// 1000 ms raster: toggles the error value.
void seram_1s();
