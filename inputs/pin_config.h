// Pin configuration: which function each multi-function pin has (analog or speed input on pins 1
// to 4, analog input or lap trigger on pin 5, second CAN interface or the serial port as GPS
// input or telemetry output). The assignment is a 16-byte NVRAM item applied at start; the
// configuration tool's "cfg:/pin_cfg.xml" is compared with it once per start, and a different
// assignment is stored and the process stopped in order, so that the next start uses it.
#pragma once

#include <cstdint>

#include "frame/peer_table.h"

struct pin_cfg_t {
    uint8_t anaEnabled[5];
    uint8_t revEnabled[4];
    uint8_t laptrigger;
    uint8_t reserved[2];
    int32_t serialMode;  // 0 CAN 2, 1 serial port GPS in, 2 serial port telemetry out
};
static_assert(sizeof(pin_cfg_t) == 16, "the NVRAM item is 16 bytes");

inline constexpr const char* PIN_CFG_FILE = "cfg:/pin_cfg.xml";
inline constexpr int32_t PIN_CFG_SERIAL_CAN2 = 0;
inline constexpr int32_t PIN_CFG_SERIAL_GPS = 1;
inline constexpr int32_t PIN_CFG_SERIAL_TELE = 2;

class PinConfig {
  public:
    // The defaults, then the file; throws the reader's message text (XmlError) on any error.
    PinConfig();
    static void initDefault(pin_cfg_t& cfg);
    // Applies one pin element's name; throws "Invalid input pin <name>" for a name not known.
    void configurePin(const char* name);
    void apply();
    void setRS232GPS();
    void setRS232Tele();
    bool equals(const pin_cfg_t& other) const;
    void get(pin_cfg_t& out) const;

    // A record as it is, without the file (the start applies the NVRAM copy this way).
    explicit PinConfig(const pin_cfg_t& record) : cfg_(record) {}

  private:
    pin_cfg_t cfg_{};
};

// What the pin configuration needs of modules above it. Null entries: the configuration drive
// counts as available at once; no shutdown can be asked for (the new assignment still goes to
// NVRAM and takes effect at the next start).
#define PIN_CONFIG_PEERS_MEMBERS(X)                                                  \
    X(int, meas_app_driveAvDebounce, (const char* drive)) /* -1 while not decided */ \
    X(void, startPostrun, ())

struct PinConfigPeers {
    PIN_CONFIG_PEERS_MEMBERS(PEER_MEMBER)
};
void pinConfig_setPeers(const PinConfigPeers& peers);

void pinConfig_init();
void pinConfig_init_task();

uint8_t pinConfig_getAnaEnabled(uint32_t input);
uint8_t pinConfig_getRevEnabled(uint32_t input);
uint8_t pinConfig_getLaptrigEnabled();
uint8_t pinConfig_getCAN2Enabled();
// CAN interfaces usable: 2 with the second CAN interface on the serial pins, else 1.
uint8_t pinConfig_getCANmaxIntf();
uint8_t pinConfig_getRS232GPSEnabled();
uint8_t pinConfig_getRS232TeleEnabled();
uint8_t pinConfig_getRS232Enabled();
// Copies "/tyCo/0" with at most length characters (no terminator when length is below 8).
void pinConfig_getGpsDevice(char* buffer, int32_t length);
