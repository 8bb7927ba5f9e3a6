// Pin configuration: NVRAM copy, the file parser and the queries.
#include "inputs/pin_config.h"
#include "inputs/pin_config_test_seams.h"

#include <cstring>

#include "frame/appl_param.h"
#include "frame/nvram_dbs.h"
#include "frame/syslogx.h"
#include "frame/xml_reader.h"
#include "inputs/digital_io.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/kernel_ifid.h"
#include "platform/rtos/rtos.h"

namespace {

// Decides what each multi-function pin does and keeps that decision in NVRAM, with pin_cfg as the
// working copy that the queries answer from. At start pinConfig_init loads the record, applies it
// to the outputs and the serial routing, and spawns a task. That task waits for the configuration
// drive, parses the XML file into a second record and compares the two. When they differ it stores
// the new record, reads it back and asks for a shutdown through the peers. The peers therefore
// have to be set before pinConfig_init runs.
constexpr int32_t NV_ITEM = 20;
constexpr uint32_t NV_INDEX = 0;
constexpr uint32_t ROUTING_TX = 18, ROUTING_RX = 19;
constexpr uint32_t ROUTING_GPS = 0x16E0, ROUTING_TELE_TX = 0x601;
constexpr uint32_t OUT_CAN2 = 23, OUT_SERIAL = 24;
constexpr int ATTR_LEN = 31;

// Zero until the start has loaded it: the digital I/O start reads it before (serial mode 0).
pin_cfg_t pin_cfg{};
PinConfigPeers g_peers;

int routing(uint32_t code, uint32_t value) {
    return static_cast<int>(rtpSyscall(KSYS_PIN_ROUTING, RtpManUsr_getIndex(), code, value));
}

// The output being given up is cleared before the other one is set, so a change of mode never sets
// both here. A mode outside the three known values leaves both outputs as they are.
void applySerial(int32_t mode) {
    switch (mode) {
        case PIN_CFG_SERIAL_CAN2:
            digital_ioOut(OUT_SERIAL, 0);
            digital_ioOut(OUT_CAN2, 1);
            break;
        case PIN_CFG_SERIAL_GPS:
        case PIN_CFG_SERIAL_TELE:
            digital_ioOut(OUT_CAN2, 0);
            digital_ioOut(OUT_SERIAL, 1);
            break;
        default:
            break;
    }
}

// Compares bytes, so the reserved bytes count too. The members fill the 16 bytes without padding
// (5 + 4 + 1 + 2 + 4), and initDefault zeroes the reserved ones, so two records built from the
// same pins compare equal.
bool sameRecord(const pin_cfg_t& a, const pin_cfg_t& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace

// The base on which the file's elements are laid: pins 1 to 4 analog, pin 5 lap trigger, serial
// pins as CAN 2. A pin the file does not name keeps this assignment.
void PinConfig::initDefault(pin_cfg_t& cfg) {
    std::memset(&cfg, 0, sizeof cfg);
    for (int i = 0; i < 4; ++i) {
        cfg.anaEnabled[i] = 1;
    }
    cfg.laptrigger = 1;
    cfg.serialMode = PIN_CFG_SERIAL_CAN2;
}

PinConfig::PinConfig() {
    initDefault(cfg_);
    XmlFile file(PIN_CFG_FILE);
    XmlScan* scan = file.getScanner();
    char name[ATTR_LEN + 1] = {};
    char additional[ATTR_LEN + 1] = {};
    XmlTagParser parser(2);
    parser.addAttribute("Name", name, ATTR_LEN, XML_TYPE_STRING, true);
    parser.addAttribute("Additional", additional, ATTR_LEN, XML_TYPE_STRING, true);
    XmlTok_t tok{};
    // Expects PinCfgs elements nested in PinCfgs, with the PinCfg elements in the inner one.
    // Closing tokens at the outer level are skipped, so the end of the outer element needs no
    // handling of its own.
    while (!scan->isEof()) {
        const int32_t kind = scan->getTok(&tok);
        if (kind == XMLTOK_END || kind == XMLTOK_END_DOCUMENT || kind == XMLTOK_END_START ||
            kind == XMLTOK_END_EMPTY) {
            continue;
        }
        if (kind != XMLTOK_START || std::strcmp(tok.name, "PinCfgs") != 0) {
            throw XmlError("unexpected input", scan->line(), scan->column());
        }
        const int32_t inner = scan->getTok(&tok);
        if (inner == XMLTOK_START && std::strcmp(tok.name, "PinCfgs") == 0) {
            for (;;) {
                const int32_t child = scan->getTok(&tok);
                if (child == XMLTOK_END) {
                    break;
                }
                if (child != XMLTOK_START_ATTR) {
                    throw XmlError("unexpected input", scan->line(), scan->column());
                }
                if (std::strcmp(tok.name, "PinCfg") != 0) {
                    throw XmlError("unexpected tag", tok.name, scan->line(), scan->column());
                }
                // The buffers are shared by all elements; clearing them keeps a previous element's
                // text from being taken for this one's.
                name[0] = '\0';
                additional[0] = '\0';
                // Each PinCfg has to be an empty element; one with content or a separate end tag
                // rejects the whole file.
                if (parser.parse(scan) != XMLTOK_END_EMPTY) {
                    throw XmlError("expected '/>'", scan->line(), scan->column());
                }
                configurePin(name);
            }
        } else if (inner == XMLTOK_START_ATTR && std::strcmp(tok.name, "PinCfgs") == 0) {
            // An inner list with attributes carries nothing of ours.
        } else if (inner != XMLTOK_END) {
            throw XmlError("unexpected input", scan->line(), scan->column());
        }
    }
}

// Pins 1 to 5 become indexes 0 to 4. Giving a pin one function takes the other away, so for pins
// named twice the later element wins. Example: "REV03" gives k = 2, sets revEnabled[2] and clears
// anaEnabled[2].
void PinConfig::configurePin(const char* name) {
    // Evaluated only after four characters have matched, so name[4] is at worst the terminator,
    // which fails the range test.
    const auto digit = [&](char max) { return name[4] >= '1' && name[4] <= max; };
    if (std::strncmp(name, "ANA0", 4) == 0 && digit('5')) {
        const int k = name[4] - '1';
        cfg_.anaEnabled[k] = 1;
        // Pin 5 has no speed function; its alternative is the lap trigger, so "ANA05" (k = 4)
        // clears that instead of an entry beyond revEnabled.
        if (k < 4) {
            cfg_.revEnabled[k] = 0;
        } else {
            cfg_.laptrigger = 0;
        }
        return;
    }
    if (std::strncmp(name, "REV0", 4) == 0 && digit('4')) {
        const int k = name[4] - '1';
        cfg_.revEnabled[k] = 1;
        cfg_.anaEnabled[k] = 0;
        return;
    }
    if (std::strcmp(name, "Laptrigger Pin") == 0) {
        cfg_.laptrigger = 1;
        cfg_.anaEnabled[4] = 0;
        return;
    }
    if (std::strcmp(name, "CAN02") == 0) {
        cfg_.serialMode = PIN_CFG_SERIAL_CAN2;
        return;
    }
    if (std::strcmp(name, "RS232 GPS in") == 0) {
        cfg_.serialMode = PIN_CFG_SERIAL_GPS;
        return;
    }
    if (std::strcmp(name, "RS232 Telemetry out") == 0) {
        cfg_.serialMode = PIN_CFG_SERIAL_TELE;
        return;
    }
    throw XmlError("Invalid input pin ", name);
}

// The outputs are switched first, then the routing is requested for the two serial modes. CAN 2
// makes no routing call.
void PinConfig::apply() {
    applySerial(cfg_.serialMode);
    if (cfg_.serialMode == PIN_CFG_SERIAL_GPS) {
        setRS232GPS();
    } else if (cfg_.serialMode == PIN_CFG_SERIAL_TELE) {
        setRS232Tele();
    }
}

void PinConfig::setRS232GPS() {
    // Both calls are made whatever the first one returns, because their results are added. A
    // non-zero sum is only logged, and the caller carries on.
    if (routing(ROUTING_TX, ROUTING_GPS) + routing(ROUTING_RX, ROUTING_GPS) != 0) {
        syslogx(LOG_ERR_P, "PinConfig::setRS232GPS(): failed to configure pins.");
    }
}

void PinConfig::setRS232Tele() {
    // Only the transmit side differs from the GPS mode; the receive side gets the same routing
    // value.
    if (routing(ROUTING_TX, ROUTING_TELE_TX) + routing(ROUTING_RX, ROUTING_GPS) != 0) {
        syslogx(LOG_ERR_P, "PinConfig::setRS232Tele(): failed to configure pins.");
    }
}

bool PinConfig::equals(const pin_cfg_t& other) const {
    return sameRecord(cfg_, other);
}

void PinConfig::get(pin_cfg_t& out) const {
    out = cfg_;
}

void pinConfig_setPeers(const PinConfigPeers& peers) {
    g_peers = peers;
}

const PinConfigPeers& pinConfig_peers() {
    return g_peers;
}

void pinConfig_init() {
    // Anything but a full 16-byte read counts as no record. The defaults then serve in memory even
    // if writing them back fails.
    if (nvram_dbs_read(NV_ITEM, NV_INDEX, &pin_cfg, sizeof pin_cfg) != sizeof pin_cfg) {
        PinConfig::initDefault(pin_cfg);
        nvram_dbs_write(NV_ITEM, NV_INDEX, &pin_cfg, sizeof pin_cfg);
        syslogx(LOG_ERR_P, "pin_cfg: initialized nv object");
    }
    // Uses the constructor that takes a record, so no file is read here; the file is left to the
    // task, which can wait for the drive.
    PinConfig(pin_cfg).apply();
    if (taskSpawn("r_pinCfgInit", 129, VX_FP_TASK, 100000, pinConfig_init_task) == nullptr) {
        syslogx(LOG_ERR_P, "pin_cfg: failed to create pinCfgInit task.");
    }
}

void pinConfig_init_task() {
    if (g_peers.meas_app_driveAvDebounce != nullptr) {
        // Polls once per tick while the answer is -1; any other answer, including one that means
        // no drive, goes on to the parser.
        while (g_peers.meas_app_driveAvDebounce("cfg:") == -1) {
            taskDelay(1);
        }
    }
    // Declared outside the try block so that the record outlives the parser object.
    pin_cfg_t wanted{};
    try {
        PinConfig file;
        if (file.equals(pin_cfg)) {
            return;
        }
        file.get(wanted);
    } catch (const XmlError& e) {
        // An unreadable or invalid file changes nothing: the assignment loaded at start stays in
        // memory and in NVRAM.
        syslogx(LOG_ERR_P, "pinConfig_init_task(): %s", e.what());
        return;
    }
    syslogx(LOG_INFO_P, "pinConfig has changed - updating NV copy and restarting");
    // Restart only once the store holds the new record: a stop after a failed write would find
    // the same difference at every start.
    pin_cfg_t stored{};
    if (nvram_dbs_write(NV_ITEM, NV_INDEX, &wanted, sizeof wanted) != sizeof wanted ||
        nvram_dbs_read(NV_ITEM, NV_INDEX, &stored, sizeof stored) != sizeof stored ||
        !sameRecord(stored, wanted)) {
        syslogx(LOG_ERR_P, "pinConfig_init_task(): NV copy not updated, no restart");
        return;
    }
    // From here the queries report the new assignment, but apply() is not called again, so the
    // outputs and routing set at start are not changed here.
    pin_cfg = wanted;
    if (g_peers.startPostrun != nullptr) {
        g_peers.startPostrun();
    }
}

// Inputs count from 0, so pin 1 is input 0; 5 and above answer 0.
uint8_t pinConfig_getAnaEnabled(uint32_t input) {
    return input < 5 ? pin_cfg.anaEnabled[input] : 0;
}

uint8_t pinConfig_getRevEnabled(uint32_t input) {
    return input < 4 ? pin_cfg.revEnabled[input] : 0;
}

uint8_t pinConfig_getLaptrigEnabled() {
    return pin_cfg.laptrigger != 0 ? 1 : 0;
}

uint8_t pinConfig_getCAN2Enabled() {
    return pin_cfg.serialMode == PIN_CFG_SERIAL_CAN2 ? 1 : 0;
}

uint8_t pinConfig_getCANmaxIntf() {
    return pin_cfg.serialMode == PIN_CFG_SERIAL_CAN2 ? 2 : 1;
}

uint8_t pinConfig_getRS232GPSEnabled() {
    return pin_cfg.serialMode == PIN_CFG_SERIAL_GPS ? 1 : 0;
}

uint8_t pinConfig_getRS232TeleEnabled() {
    return pin_cfg.serialMode == PIN_CFG_SERIAL_TELE ? 1 : 0;
}

uint8_t pinConfig_getRS232Enabled() {
    return pinConfig_getRS232GPSEnabled() || pinConfig_getRS232TeleEnabled() ? 1 : 0;
}

// A null buffer or a length of 0 or less does nothing. With room to spare, strncpy fills the rest
// of the length with zeros.
void pinConfig_getGpsDevice(char* buffer, int32_t length) {
    if (buffer != nullptr && length > 0) {
        strncpy(buffer, "/tyCo/0", static_cast<size_t>(length));
    }
}

pin_cfg_t pinConfig_record() {
    return pin_cfg;
}

// The zero record is not the default one: serial mode 0 still reports CAN 2 as enabled, but every
// analog input and the lap trigger read as off.
void pinConfig_resetForTest() {
    pin_cfg = pin_cfg_t{};
    g_peers = PinConfigPeers{};
}

void pinConfig_setRecordForTest(const pin_cfg_t& record) {
    pin_cfg = record;
}
