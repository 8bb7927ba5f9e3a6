// CAN configuration bring-up and the reader of "cfg:/CAN.xml".
#include "inputs/can_rvt.h"

#include <cstdlib>
#include <cstring>

#include "bus/meas_man.h"
#include "frame/cal_layout.h"
#include "frame/file_util.h"
#include "frame/syslogx.h"
#include "frame/xml_reader.h"
#include "inputs/can_access.h"
#include "inputs/can_in.h"
#include "inputs/can_out.h"
#include "inputs/can_peers.h"
#include "platform/rtos/rtos.h"

namespace {

// Brings up the CAN input and output configuration, either directly from the CfgMat data or from
// an XML file read in a task of its own. On the XML route a scanner feeds XmlCanIOParse, which
// hands the CanIn and CanOut sections to their parsers; these write straight into the global
// configuration tables, which CanIn_init and CanOut_init then take up. Parse errors travel as
// XmlError up to XmlCanIOParse and become a return code, while records stored before the error
// stay. The tables have to be reset before parsing, and meas_man_CanIO_initialized is called last
// on each route.
constexpr int DRIVE_CHECKS = 20;

// The enumeration tables of the file.
struct Tables {
    // The number given to each table equals the count of pairs the constructor adds, for example
    // 12 for event: ten rasters, RLAP and EventBased. Keep both in step when adding a pair.
    XmlVTabParser boolean{4};
    XmlVTabParser inKind{7};
    XmlVTabParser dtype{7};
    XmlVTabParser rcType{3};
    XmlVTabParser event{12};
    XmlVTabParser adrType{3};
    Tables() {
        boolean.addPair("true", 1);
        boolean.addPair("True", 1);
        boolean.addPair("false", 0);
        boolean.addPair("False", 0);
        const char* types[7] = {"SINT8", "UINT8", "SINT16", "UINT16", "SINT32", "UINT32", "FLOAT"};
        const int kinds[7] = {0, 1, 0, 1, 0, 1, 2};
        for (int i = 0; i < 7; ++i) {
            // The same type name gets two numbers. inKind keeps only signed 0, unsigned 1 or float
            // 2, since the width of an input signal comes from its len attribute; dtype keeps the
            // position in the list. SINT16 is thus 0 in inKind and 2 in dtype.
            inKind.addPair(types[i], kinds[i]);
            dtype.addPair(types[i], i);
        }
        rcType.addPair("SIG", 0);
        rcType.addPair("MUX", 1);
        rcType.addPair("MSIG", 2);
        const char* rasters[10] = {"R1ms",  "R2ms",   "R5ms",   "R10ms",  "R20ms",
                                   "R50ms", "R100ms", "R200ms", "R500ms", "R1s"};
        for (int i = 0; i < 10; ++i) {
            // The raster number is the position in the list, so R10ms gives 3 and R1s gives 9;
            // reordering the names would move mailboxes to other rasters.
            event.addPair(rasters[i], i);
        }
        event.addPair("RLAP", 11);
        // The negative number keeps event driven mailboxes apart from the raster numbers, which
        // start at 0.
        event.addPair("EventBased", -1);
        adrType.addPair("meas_by_address", 0);
        adrType.addPair("meas_by_name", 1);
        adrType.addPair("None", 2);
    }
};

// The comparison is exact and case-sensitive; a token without a name matches nothing.
bool named(const XmlTok_t& tok, const char* name) {
    return tok.name != nullptr && std::strcmp(tok.name, name) == 0;
}

// Does not return, so a range check placed before a table access is enough to protect it. The
// exception ends the reading of the whole document, not just of the current element.
[[noreturn]] void outOfRange(XmlScan& scan, const char* message, const char* attribute) {
    throw XmlError(message, attribute, scan.line(), scan.column());
}

// A configured identifier: bit 31 marks a 29-bit one in bits 0 to 28, otherwise it is an 11-bit
// one. Anything else would be cut to another identifier on the bus: refused.
void checkCanId(XmlScan& scan, uint32_t canId, const char* message) {
    const bool ext = (canId & 0x80000000u) != 0;
    // Bit 31 is masked off before comparing. 0x800 is refused because it exceeds 0x7FF, whereas
    // 0x80000800 passes as a 29-bit identifier; 0xA0000000 is refused because bit 29 is set. All
    // ones fails too, which keeps the value that canout_mb_t uses for an unused record out of the
    // configuration.
    if ((canId & 0x7FFFFFFFu) > (ext ? 0x1FFFFFFFu : 0x7FFu)) {
        outOfRange(scan, message, "canId");
    }
}

// The common field attributes of the CanOut signal kinds.
struct OutField {
    uint32_t chIdx = 0;
    uint16_t msgIdx = 0;
    uint16_t sBit = 0;
    uint8_t len = 0;
    uint8_t bigEndian = 0;
    uint8_t rightShift = 0;
    int32_t rcType = 0;
    uint32_t rcValue = 0;
};

// Registers the attributes shared by the signal kinds; the values reach f only when the caller
// runs p.parse, so f has to live until then. It adds five attributes, one more with shift and two
// more with rows, and the caller's XmlTagParser size has to include them.
void addField(XmlTagParser& p, OutField& f, Tables& t, bool shift, bool rows) {
    // The byte count goes with the type of the field behind the pointer; changing a field's type
    // in OutField means changing this number as well.
    p.addAttribute("chIdx", &f.chIdx, 4, XML_TYPE_UINT, false);
    p.addAttribute("msgIdx", &f.msgIdx, 2, XML_TYPE_UINT, false);
    p.addAttribute("sBit", &f.sBit, 2, XML_TYPE_UINT, false);
    p.addAttribute("len", &f.len, 1, XML_TYPE_UINT, false);
    p.addAttributeVTab("bigEndian", &t.boolean, &f.bigEndian, 1, false);
    if (shift) {
        p.addAttribute("rightShift", &f.rightShift, 1, XML_TYPE_UINT, true);
    }
    if (rows) {
        p.addAttributeVTab("RCType", &t.rcType, &f.rcType, 4, false);
        p.addAttribute("RCValue", &f.rcValue, 4, XML_TYPE_UINT, true);
    }
}

CanOutSignalConf_t& outRecord(XmlScan& scan, const OutField& f) {
    if (f.chIdx >= CANOUT_SIGNALS) {
        outOfRange(scan, "index out of range", "chIdx");
    }
    CanOutSignalConf_t& s = CanOutSignalConf[f.chIdx];
    // Clears the whole record first, so a chIdx that appears again as another kind keeps nothing
    // of the earlier one, such as old counter limits.
    s = CanOutSignalConf_t{};
    s.mailbox = f.msgIdx;
    s.sBit = f.sBit;
    s.len = f.len;
    s.bigEndian = f.bigEndian;
    s.rightShift = f.rightShift;
    s.RCValue = f.rcValue;
    // Default for constants, counters and checksums, whose elements carry no data_type; CanSignal
    // replaces it afterwards.
    s.dtype = CANOUT_UINT32;
    return s;
}

// Skips the rest of an element whose content has begun, up to and including its end tag.
void skipContent(XmlScan& scan) {
    XmlTok_t tok;
    // Counts the elements opened inside the one being skipped. With one child that holds an empty
    // grandchild with attributes, the level goes 1, 2, 1, 0, and the next end token, met at level
    // 0, belongs to the skipped element itself.
    int level = 0;
    for (;;) {
        const int32_t kind = scan.getTok(&tok);
        if (kind == XMLTOK_END_DOCUMENT) {
            throw XmlError("XmlCanIOParse(): unexpected EOF");
        }
        if (kind == XMLTOK_START || kind == XMLTOK_START_ATTR) {
            ++level;
        } else if (kind == XMLTOK_END || kind == XMLTOK_END_EMPTY) {
            if (level == 0) {
                return;
            }
            --level;
        }
    }
}

// Keeps no nesting depth: the first separate end tag is taken as the end of CanIn. The elements
// inside therefore have to be empty ones, which close with a different token.
void parseCanIn(XmlScan& scan, Tables& t) {
    XmlTok_t tok;
    for (;;) {
        const int32_t kind = scan.getTok(&tok);
        if (kind == XMLTOK_END || kind == XMLTOK_END_DOCUMENT) {
            return;
        }
        if (kind != XMLTOK_START_ATTR) {
            continue;
        }
        if (named(tok, "CanMb")) {
            uint32_t idx = 0;
            uint8_t intf = 0;
            uint32_t canId = 0;
            uint8_t fdf = 0;
            XmlTagParser p(4);
            p.addAttribute("idx", &idx, 4, XML_TYPE_UINT, false);
            p.addAttribute("intf", &intf, 1, XML_TYPE_UINT, false);
            p.addAttribute("canId", &canId, 4, XML_TYPE_HEX, false);
            p.addAttributeVTab("fdf", &t.boolean, &fdf, 1, false);
            p.parse(&scan);
            if (idx >= CANIN_MAILBOXES) {
                outOfRange(scan, "index out of range", "idx");
            }
            // An interface of 255 marks a mailbox not yet read, so the table must hold 255 there
            // before parsing starts; any other value means this idx was already used.
            if (CanInMailBoxConf[idx].intf != 255) {
                outOfRange(scan, "index found twice", "idx");
            }
            checkCanId(scan, canId, "identifier out of range");
            CanInMailBoxConf[idx] = CanInMailBoxConf_t{intf, canId, fdf};
        } else if (named(tok, "CanSignal")) {
            uint32_t chIdx = 0;
            uint16_t msgIdx = 0;
            uint16_t sBit = 0;
            uint8_t len = 0;
            uint8_t bigEndian = 0;
            int32_t outType = 1;
            uint16_t timeout = 65535;
            uint32_t timeoutValue = 0;
            int32_t rcType = 0;
            uint32_t rcValue = 0;
            XmlTagParser p(10);
            p.addAttribute("chIdx", &chIdx, 4, XML_TYPE_UINT, false);
            p.addAttribute("msgIdx", &msgIdx, 2, XML_TYPE_UINT, false);
            p.addAttribute("sBit", &sBit, 2, XML_TYPE_UINT, false);
            p.addAttribute("len", &len, 1, XML_TYPE_UINT, false);
            p.addAttributeVTab("bigEndian", &t.boolean, &bigEndian, 1, false);
            p.addAttributeVTab("outType", &t.inKind, &outType, 4, false);
            p.addAttribute("timeout", &timeout, 2, XML_TYPE_UINT, true);
            p.addAttribute("timeoutValue", &timeoutValue, 4, XML_TYPE_UINT, true);
            p.addAttributeVTab("RCType", &t.rcType, &rcType, 4, false);
            p.addAttribute("RCValue", &rcValue, 4, XML_TYPE_UINT, true);
            p.parse(&scan);
            if (chIdx >= CANIN_SIGNALS) {
                outOfRange(scan, "index out of range", "chIdx");
            }
            // The values are matched by position, so their order has to follow the member order of
            // CanInSignalConf_t. There is no check for a repeated chIdx here: the later element
            // replaces the earlier one.
            CanInSignalConf[chIdx] = CanInSignalConf_t{msgIdx,      sBit,
                                                       len,         static_cast<uint32_t>(outType),
                                                       bigEndian,   static_cast<uint32_t>(rcType),
                                                       rcValue,     timeout,
                                                       timeoutValue};
        }
    }
}

// Reads one element of the CanOut section. lastIdx takes the idx of Intf and CanMb before it is
// range checked, so the error text in parseCanOut can name the offending element, counted from 1:
// idx 4 is reported as 5. Signal elements leave it alone, so an error in one of them shows the
// last Intf or CanMb.
void parseCanOutElement(XmlScan& scan, Tables& t, const XmlTok_t& tok, int* lastIdx) {
    if (named(tok, "Intf")) {
        uint32_t idx = 0;
        float rate = 0.0f;
        uint16_t delay = 0;
        XmlTagParser p(3);
        p.addAttribute("idx", &idx, 4, XML_TYPE_UINT, false);
        p.addAttribute("rateLimt", &rate, 4, XML_TYPE_FLOAT, false);
        p.addAttribute("startDelay", &delay, 2, XML_TYPE_UINT, false);
        p.parse(&scan);
        *lastIdx = static_cast<int>(idx);
        // Two matches the per-interface arrays of the transmission, such as rateLimit and credit.
        if (idx >= 2) {
            outOfRange(scan, "parseCanOut: index out of range", "idx");
        }
        CanOutIntfConf[idx] = CanOutIntfConf_t{rate, delay};
    } else if (named(tok, "CanMb")) {
        uint32_t idx = 0;
        uint8_t intf = 0;
        uint8_t dlc = 0;
        uint32_t canId = 0;
        int32_t event = 0;
        uint8_t fdf = 0;
        uint8_t brs = 0;
        XmlTagParser p(7);
        p.addAttribute("idx", &idx, 4, XML_TYPE_UINT, false);
        p.addAttribute("intf", &intf, 1, XML_TYPE_UINT, false);
        p.addAttribute("canDlc", &dlc, 1, XML_TYPE_UINT, false);
        p.addAttribute("canId", &canId, 4, XML_TYPE_HEX, false);
        p.addAttributeVTab("event", &t.event, &event, 4, false);
        p.addAttributeVTab("fdf", &t.boolean, &fdf, 1, false);
        p.addAttributeVTab("brs", &t.boolean, &brs, 1, false);
        const int32_t end = p.parse(&scan);
        *lastIdx = static_cast<int>(idx);
        CanEventChannel ev{};
        bool haveEvent = false;
        // The start tag ended without closing the element, so a child or the CanMb's end tag
        // follows. Everything up to and including that end tag has to be consumed here, otherwise
        // parseCanOut would take it for the end of CanOut and drop the remaining elements.
        if (end == XMLTOK_END_START) {
            XmlTok_t child;
            const int32_t kind = scan.getTok(&child);
            if (kind == XMLTOK_START_ATTR && can_peers().chanData_read != nullptr) {
                can_peers().chanData_read(&scan, &ev);
                haveEvent = true;
                // The peer has consumed the child including its end, so one call is enough to get
                // past the end tag of the CanMb.
                skipContent(scan);
            } else if (kind == XMLTOK_END) {
                // no child: the CanMb's own end tag
            } else if (kind == XMLTOK_START_ATTR || kind == XMLTOK_START) {
                syslogx(LOG_WARN_P,
                        "can_rvt_XmlCanIOParse(%d): event channel of CanMb not read, no channel "
                        "binding in this build",
                        *lastIdx + 1);
                skipContent(scan);  // the child's own end
                skipContent(scan);  // the CanMb's end
            } else {
                throw XmlError("parseCanOut: unexpected token", scan.line(), scan.column());
            }
        } else if (end != XMLTOK_END_EMPTY) {
            throw XmlError("parseCanOut: unexpected token", scan.line(), scan.column());
        }
        // Checked only after the child has been consumed, but before the table is touched.
        if (idx >= CANOUT_MAILBOXES) {
            outOfRange(scan, "parseCanOut: index out of range", "idx");
        }
        checkCanId(scan, canId, "parseCanOut: identifier out of range");
        CanOutMailBoxConf_t& m = CanOutMailBoxConf[idx];
        // Starts from an empty record, so a repeated idx replaces the earlier mailbox completely,
        // including its event channel.
        m = CanOutMailBoxConf_t{};
        m.intf = intf;
        m.identifier = canId;
        m.dlc = dlc;
        // In CAN FD, codes above 8 are not byte counts: 9 means 12 bytes and 15 means 64. The
        // length in bytes is therefore kept beside the code.
        m.length = canDLC2length(dlc);
        m.fdf = fdf;
        m.brs = brs;
        m.raster = event;
        m.edge = 0;
        if (haveEvent) {
            m.evAddress = ev.address;
            m.evMask = ev.mask;
            m.evType = ev.dtype;
            for (int k = 0; k < 6; ++k) {
                m.evCoeff[k] = CanOut_truncCoeff(ev.coeff[k]);
            }
        }
    } else if (named(tok, "CanSignal")) {
        OutField f;
        int32_t adrType = 0;
        uint16_t pid = 0;
        uint32_t adr = 0;
        uint32_t mask = 0;
        int32_t dtype = 0;
        float fact = 1.0f;
        float offs = 0.0f;
        uint8_t isSigned = 0;
        uint8_t isFloat = 0;
        // Eight attributes come from addField with both flags set and nine are added below, which
        // makes 17.
        XmlTagParser p(17);
        addField(p, f, t, true, true);
        p.addAttributeVTab("adrType", &t.adrType, &adrType, 4, false);
        p.addAttribute("pid", &pid, 2, XML_TYPE_UINT, true);
        p.addAttribute("adr", &adr, 4, XML_TYPE_HEX, true);
        p.addAttribute("mask", &mask, 4, XML_TYPE_HEX, true);
        p.addAttributeVTab("data_type", &t.dtype, &dtype, 4, false);
        p.addAttribute("fact", &fact, 4, XML_TYPE_FLOAT, true);
        p.addAttribute("offs", &offs, 4, XML_TYPE_FLOAT, true);
        p.addAttributeVTab("signed", &t.boolean, &isSigned, 1, false);
        p.addAttributeVTab("float", &t.boolean, &isFloat, 1, false);
        p.parse(&scan);
        CanOutSignalConf_t& s = outRecord(scan, f);
        // The RCType number is stored unchanged as the kind, so renumbering rcType in Tables would
        // change what these records mean.
        s.kind = static_cast<uint32_t>(f.rcType);
        // The provider PID sits in the top byte: pid 3 with adr 0x1234 gives 0x03001234. The
        // widening to 32 bits comes before the shift, so a large pid does not overflow a signed
        // int.
        s.address = adr + (static_cast<uint32_t>(pid) << 24);
        // Both tests are needed. A pid of 256 is shifted out of the 32 bits and would look like
        // PID 0 in the sum, while an adr with its own top byte can raise the PID: pid 2 with adr
        // 0x01000010 ends up as PID 3.
        if (pid >= CANOUT_PIDS || (s.address >> 24) >= CANOUT_PIDS) {
            // No PID of the network provides it: this signal is left out, the rest is read.
            syslogx(LOG_WARN_P,
                    "can_rvt_XmlCanIOParse(): CanSignal %u in line %d left out, provider PID "
                    "%u out of range",
                    static_cast<unsigned>(f.chIdx), static_cast<int>(scan.line()),
                    static_cast<unsigned>(pid >= CANOUT_PIDS ? pid : s.address >> 24));
            // outRecord has already stored the mailbox from msgIdx, so it has to be overwritten to
            // detach the record.
            s.mailbox = CANOUT_FREE;
            return;
        }
        s.mask = mask;
        s.dtype = static_cast<uint32_t>(dtype);
        s.factor = fact;
        s.offset = offs;
        s.isSigned = isSigned;
        s.isFloat = isFloat;
    } else if (named(tok, "CanConstant")) {
        OutField f;
        uint32_t value = 0;
        XmlTagParser p(9);
        addField(p, f, t, true, true);
        p.addAttribute("value", &value, 4, XML_TYPE_HEX, false);
        p.parse(&scan);
        CanOutSignalConf_t& s = outRecord(scan, f);
        // Unlike CanSignal, a constant needs its RCType translated: SIG becomes a plain constant,
        // MSIG a constant that belongs to a multiplexer row, and MUX the multiplexer itself.
        s.kind =
            f.rcType == 0 ? CANOUT_CONSTANT : (f.rcType == 2 ? CANOUT_MUX_CONSTANT : CANOUT_MUX);
        s.constant = value;
    } else if (named(tok, "CanChecksum")) {
        OutField f;
        uint8_t type = 0;
        uint64_t mask = 0;
        XmlTagParser p(7);
        // A checksum takes neither a shift nor a multiplexer row, so only the five basic
        // attributes are registered; with type and chkSumByteMask that makes seven.
        addField(p, f, t, false, false);
        p.addAttribute("type", &type, 1, XML_TYPE_UINT, false);
        p.addAttribute("chkSumByteMask", &mask, 8, XML_TYPE_HEX64, false);
        p.parse(&scan);
        CanOutSignalConf_t& s = outRecord(scan, f);
        s.kind = CANOUT_CHECKSUM;
        s.chksumType = type;
        s.chksumMask = mask;
    } else if (named(tok, "CanCounter")) {
        OutField f;
        uint16_t start = 0;
        uint16_t end = 0;
        XmlTagParser p(8);
        // Counters can be shifted but take no RCType, so six attributes come from here and two
        // follow.
        addField(p, f, t, true, false);
        p.addAttribute("start", &start, 2, XML_TYPE_UINT, false);
        p.addAttribute("end", &end, 2, XML_TYPE_UINT, false);
        p.parse(&scan);
        CanOutSignalConf_t& s = outRecord(scan, f);
        s.kind = CANOUT_COUNTER;
        s.counterStart = start;
        s.counterEnd = end;
    }
}

void parseCanOut(XmlScan& scan, Tables& t) {
    XmlTok_t tok;
    int lastIdx = -1;
    try {
        for (;;) {
            const int32_t kind = scan.getTok(&tok);
            if (kind == XMLTOK_END || kind == XMLTOK_END_DOCUMENT) {
                return;
            }
            if (kind == XMLTOK_START_ATTR) {
                parseCanOutElement(scan, t, tok, &lastIdx);
            }
        }
    } catch (const XmlError& e) {
        syslogx(LOG_ERR_P, "can_rvt_XmlCanIOParse(%d): %s", lastIdx + 1, e.what());
        // Rethrown so that XmlCanIOParse stops as well and returns its error code; the failure is
        // logged at both levels, here with the element number.
        throw;
    }
}

void signalDone() {
    meas_man_CanIO_initialized();
}

// Takes up input and output independently: a failure on one side is logged and does not keep the
// other from starting.
void compileBoth() {
    if (CanIn_init() == 1) {
        syslogx(LOG_ERR_P, "CanIn_man_ini() error");
    }
    if (CanOut_init() == 1) {
        syslogx(LOG_ERR_P, "CanOut_init() error");
    }
}

}  // namespace

// Returns null when the file does not exist; otherwise the text belongs to the caller, who
// releases it with free.
char* Can_Xml_Load(const char* path) {
    if (fexist(path) == 0) {
        syslogx(LOG_DEBUG_P, "can configuration file '%s' not found", path);
        return nullptr;
    }
    return fload(path);
}

// Returns 0 only once the end tag of Can is reached, and -1 on any XmlError. The tables are filled
// while reading and not rolled back, so after -1 they hold whatever came before the error.
int XmlCanIOParse(const char* text) {
    try {
        Tables t;
        XmlScan scan(text);
        XmlTok_t tok;
        for (;;) {
            const int32_t kind = scan.getTok(&tok);
            if (kind == XMLTOK_END_DOCUMENT) {
                throw XmlError("XmlCanIOParse(): unexpected EOF");
            }
            // Can, and likewise CanIn and CanOut below, must carry no attributes: a start tag with
            // attributes arrives as another token kind and would be passed over.
            if (kind == XMLTOK_START && named(tok, "Can")) {
                break;
            }
        }
        bool inSeen = false;
        bool outSeen = false;
        for (;;) {
            const int32_t kind = scan.getTok(&tok);
            if (kind == XMLTOK_END_DOCUMENT) {
                throw XmlError("XmlCanIOParse(): unexpected EOF");
            }
            if (kind == XMLTOK_END && named(tok, "Can")) {
                return 0;
            }
            if (kind == XMLTOK_START && named(tok, "CanIn")) {
                // Each section may appear once, in either order; a second one ends the parse
                // instead of mixing its records with the first.
                if (inSeen) {
                    throw XmlError("XmlCanIOParse(): <CanIn> found twice");
                }
                inSeen = true;
                parseCanIn(scan, t);
            } else if (kind == XMLTOK_START && named(tok, "CanOut")) {
                if (outSeen) {
                    throw XmlError("XmlCanIOParse(): <CanOut> found twice");
                }
                outSeen = true;
                parseCanOut(scan, t);
            }
        }
    } catch (const XmlError& e) {
        syslogx(LOG_ERR_P, "XmlCanIOParse(): xml config parse error: %s", e.what());
        return -1;
    }
}

void can_rvt_init_task() {
    int checks = 0;
    // Zero means that the drive is there. The twentieth failed check gives up without another
    // wait, so there are at most 19 waits of half a second, about 9.5 seconds.
    while (driveAvailable("cfg:") != 0) {
        if (++checks >= DRIVE_CHECKS) {
            syslogx(LOG_ERR_P, "CanRvt_init(): no drive found, no CAN In/Out");
            signalDone();
            return;
        }
        taskDelay(sysClkRateGet() / 2);
    }
    char* text = Can_Xml_Load("cfg:/CAN.xml");
    if (text == nullptr) {
        syslogx(LOG_ERR_P, "CanRvt_init(): cfg:/CAN.xml not found, no CAN In/Out");
        // Signalled even though nothing was configured, so that measurement management learns that
        // CAN start-up is over.
        signalDone();
        return;
    }
    if (XmlCanIOParse(text) != 0) {
        // What was read before the error goes live all the same; say so loudly.
        syslogx(LOG_ERR_P, "CanRvt_init(): cfg:/CAN.xml read up to an error, partial CAN In/Out");
    }
    compileBoth();
    free(text);
    signalDone();
}

void can_rvt_ini() {
    // Both tables are reset before either route writes to them; parseCanIn depends on this to
    // recognise a repeated mailbox.
    CanIn_initConfig();
    CanOut_initConfig();
    // Below version 5 everything is done before this function returns. From 5 on the file is read
    // in a separate task, so the caller is not held up while the drive is awaited, and the
    // configuration is not yet complete on return.
    if (cal_CfgMat_CanVersion() < 5) {
        CanIn_CfgMat_configure();
        CanOut_CfgMat_configure();
        compileBoth();
        signalDone();
        return;
    }
    syslogx(LOG_INFO_P, "can_rvt_ini(): starting task for XML");
    if (taskSpawn("canIOini", 105, 0x1000000, 65536, can_rvt_init_task) == TASK_ID_NULL) {
        syslogx(LOG_ERR_P, "can_rvt_ini(): could not create task for XML");
        // Without the task nobody else would report completion, so it is done here; when the task
        // does start, it signals by itself.
        signalDone();
    }
}
