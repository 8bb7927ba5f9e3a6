// The kernel part's inter-application memory service (system calls 3520..3523), shared by the
// application processes of one unit root.
#pragma once

#include <cstdint>

inline constexpr unsigned KERNEL_IMC_APPS = 2;
inline constexpr uint32_t KERNEL_IMC_VERSION = 1;  // the hand check's answer
inline constexpr const char* KERNEL_IMC_PAGE_BASE = "/shm/appdata";
inline constexpr const char* KERNEL_IMC_INFO_NAME = "/shm/appdata_i";
inline constexpr unsigned KERNEL_IMC_INFO_SIZE = 4096;
inline constexpr const char* KERNEL_IMC_QUEUE_NAME = "/appdataQ";
// A mapping request: u32 application, u32 size, the semaphore's name (NUL-padded).
inline constexpr int KERNEL_IMC_MAPREQ_SIZE = 72;

// The information page: per application the name and size of its published data page (size 0:
// none published yet).
struct KernelImcInfo {
    struct Page {
        uint32_t size;
        char name[60];
    } page[KERNEL_IMC_APPS];
};
static_assert(sizeof(KernelImcInfo) <= KERNEL_IMC_INFO_SIZE);

// A named value of the program's inter-application section: its offset in a data page and size.
struct KernelImcValue {
    uint32_t offset;
    uint32_t size;
};
// The program's inter-application section (on the unit the kernel reads it from the program
// image); the same in every application, since they run one program.
void kernelImcRegisterValue(const char* name, uint32_t offset, uint32_t size);
