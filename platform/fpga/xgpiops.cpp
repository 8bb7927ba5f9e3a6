// GPIO driver over the simulated board's pins.
#include "platform/fpga/xgpiops.h"

#include "platform/fpga/fpga_board.h"

namespace {

// Passes the vendor-style pin calls on to the simulated board, which holds the pin state itself.
// XGpioPs_CfgInitialize must come first: it sets the ready mark and the pin limit that this check
// tests before each pin access. With a null or uninitialised instance or a pin out of range,
// writes do nothing and reads give 0.
bool usable(const XGpioPs* instance, uint32_t pin) {
    return instance != nullptr && instance->IsReady == XGPIOPS_COMPONENT_IS_READY &&
           pin < instance->MaxPinNum;
}

}  // namespace

int XGpioPs_CfgInitialize(XGpioPs* instance, const XGpioPs_Config* config, uint32_t baseAddress) {
    if (instance == nullptr || config == nullptr) {
        return XST_FAILURE;
    }
    instance->GpioConfig.DeviceId = config->DeviceId;
    instance->GpioConfig.BaseAddr = baseAddress;
    instance->MaxPinNum = BOARD_GPIO_PINS;
    instance->IsReady = XGPIOPS_COMPONENT_IS_READY;
    return XST_SUCCESS;
}

void XGpioPs_SetDirectionPin(XGpioPs* instance, uint32_t pin, uint32_t direction) {
    if (usable(instance, pin)) {
        boardPinSetDirection(pin, direction != 0);
    }
}

void XGpioPs_SetOutputEnablePin(XGpioPs* instance, uint32_t pin, uint32_t enable) {
    if (usable(instance, pin)) {
        boardPinSetEnable(pin, enable != 0);
    }
}

void XGpioPs_WritePin(XGpioPs* instance, uint32_t pin, uint32_t data) {
    // Only bit 0 counts, so a data value of 2 drives the pin low.
    if (usable(instance, pin)) {
        boardPinWrite(pin, data & 1u);
    }
}

uint32_t XGpioPs_ReadPin(const XGpioPs* instance, uint32_t pin) {
    return usable(instance, pin) ? boardPinRead(pin) : 0u;
}
