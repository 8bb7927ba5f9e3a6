// Inter-application memory: a data page of each application process, shared with the other one
// through the kernel's inter-application memory service, and named 32-bit values in them.
#pragma once

#include <cstdint>

inline constexpr uint32_t IMC_APPS = 2;
inline constexpr uint32_t IMC_INFO_PAGE_SIZE = 4096;
inline constexpr uint32_t IMC_DATA_PAGE_SIZE = 8192;

// A named value as the kernel places it: in this application's page (A) and in the other
// application's page (B), offsets from the page's start.
struct ImcValue {
    uint32_t idxA;
    uint32_t offsA;
    uint32_t idxB;
    uint32_t offsB;
    uint32_t size;
};
// Where a value is read: the other application's page.
struct ImcReadHandle {
    uint32_t idx;
    uint32_t offs;
};
// Where a value is written: both pages, so that either side reads it in the other's page.
struct ImcWriteHandle {
    uint32_t idxA;
    uint32_t offsA;
    uint32_t idxB;
    uint32_t offsB;
};

// Hand check, own pages published, the other application's page mapped; -1 on any failure.
int RtpManUsr_MapImcPages();
void imc_shutdown();
int imc_init();
int imc_HandCheck();
int publishMyPage();
int mapOtherPages();
// The kernel's placement of a named value (system call 3523): its result, 0 when found.
int RtpManUsr_getImcValue(const char* name, ImcValue* out);
// 0 and the handle filled, -1 when the value cannot be placed (logged).
int imc_setup_read(const char* name, ImcReadHandle* handle);
int imc_setup_write(const char* name, ImcWriteHandle* handle);
// Waits up to 30 clock ticks until the pages of both applications are mapped: 0, else -1
// (logged).
int write_chk(uint32_t idxA, uint32_t idxB);
// Bytes written to both places, between full memory barriers; 0, or -1 while a page is not mapped
// or the bytes do not fit in it.
int imc_write(const ImcWriteHandle* handle, const void* data, uint32_t size);
// A 32-bit value stored at both places or loaded in the other application's page, atomically
// with full memory barriers; 0, or -1 as for imc_write.
int imc_set_atomic_u32(const ImcWriteHandle* handle, uint32_t value);
int imc_get_atomic_u32(const ImcReadHandle* handle, uint32_t* value);
