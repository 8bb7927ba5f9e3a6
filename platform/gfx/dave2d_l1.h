// Level-1 interface of the graphics driver: the only way the driver reaches the graphics core,
// its interrupts, video memory and time.
#pragma once

#include <cstddef>
#include <cstdint>

struct d1_device {
    const uint32_t* next;  // next entry of the running indirect display-list chain
    uint32_t indirect;     // indirect-mode flag
};

using d1_irqhandler = void (*)(int kind, void* argument, void* data);

// Log sink of the layer (priority, text); null restores standard error. Filled at start-up.
using D1LogSink = void (*)(int priority, const char* text);
void d1SetLogSink(D1LogSink sink);

// Interrupt kinds and device ids.
inline constexpr int d1_irq_enum = 1, d1_irq_break = 2, d1_irq_dlist = 4;
inline constexpr int D1_DAVE2D = 1, D1_DLISTINDIRECT = 10;

d1_device* d1_opendevice(long flags);
int d1_closedevice(d1_device* dev);
int d1_devicesupported(d1_device* dev, int deviceid);
long d1_deviceclkfreq(d1_device* dev, int deviceid);
void d1_setregister(d1_device* dev, int deviceid, int index, long value);
long d1_getregister(d1_device* dev, int deviceid, int index);
int d1_setirqhandler(d1_device* dev, int irqtype, d1_irqhandler handler, void* data);
d1_irqhandler d1_getirqhandler(d1_device* dev, int irqtype);
void* d1_getirqdata(d1_device* dev, int irqtype);
int d1_callirqhandler(d1_device* dev, int irqtype, void* argument);
// Waits at most `timeout` milliseconds (0 polls once) for one of the kinds in `mask`.
int d1_queryirq(d1_device* dev, int mask, int timeout);
void* d1_allocmem(unsigned int size);
void d1_freemem(void* ptr);
unsigned int d1_memsize(void* ptr);
void* d1_allocvidmem(d1_device* dev, int memtype, unsigned int size);
void d1_freevidmem(d1_device* dev, int memtype, void* ptr);
int d1_queryvidmem(d1_device* dev, int memtype, int query);
int d1_queryarchitecture(d1_device* dev);
void* d1_maptovidmem(d1_device* dev, void* ptr);
void* d1_mapfromvidmem(d1_device* dev, void* ptr);
int d1_copytovidmem(d1_device* dev, void* dst, const void* src, unsigned int size, int flags);
int d1_copyfromvidmem(d1_device* dev, void* dst, const void* src, unsigned int size);
int d1_cacheblockflush(d1_device* dev, int memtype, const void* ptr, unsigned int size);
void d1_timerreset();
unsigned long d1_timervalue();
unsigned long d1_timerres();
unsigned long d1_timerlimit();
long d1_getversion();
const char* d1_getversionstring();
