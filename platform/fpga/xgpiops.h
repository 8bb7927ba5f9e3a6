// The processor-side GPIO block's driver: the operations of the SoC vendor's standalone GPIO
// driver that the digital I/O uses, over the simulated board's 118 flat pins. Each pin write is
// one atomic update of its bank word, so writes of different tasks to pins of one bank never
// lose each other.
#pragma once

#include <cstdint>

struct XGpioPs_Config {
    uint16_t DeviceId;
    uint32_t BaseAddr;
};

struct XGpioPs {
    XGpioPs_Config GpioConfig;
    uint32_t IsReady;
    uint32_t MaxPinNum;
};

inline constexpr int XST_SUCCESS = 0;
inline constexpr int XST_FAILURE = 1;
inline constexpr uint32_t XGPIOPS_COMPONENT_IS_READY = 0x11111111u;

// XST_SUCCESS; XST_FAILURE for a null instance or configuration.
int XGpioPs_CfgInitialize(XGpioPs* instance, const XGpioPs_Config* config, uint32_t baseAddress);
void XGpioPs_SetDirectionPin(XGpioPs* instance, uint32_t pin, uint32_t direction);
void XGpioPs_SetOutputEnablePin(XGpioPs* instance, uint32_t pin, uint32_t enable);
void XGpioPs_WritePin(XGpioPs* instance, uint32_t pin, uint32_t data);
uint32_t XGpioPs_ReadPin(const XGpioPs* instance, uint32_t pin);
