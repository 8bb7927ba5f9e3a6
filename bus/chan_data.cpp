/*
 * Turns an XML element into a measurement channel and the samples received for it into raw and
 * physical values. The constructor parses into the shared g_tmp and copies the result into the
 * object; setup then registers the object with a measurement list, and readCyclic stores each
 * sample through putData. The physical value is computed when a reader first asks for it and kept
 * until the next sample. The parsers and g_tmp are shared without a lock here, so channels have to
 * be constructed and destroyed one at a time.
 */
#include "bus/chan_data.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>

#include "bus/bus_wire.h"
#include "bus/gw_meas.h"
#include "bus/sat_conv.h"
#include "frame/xml_error.h"

namespace {

// Shared by all objects: the parsers, created with the first and deleted with the last, and the
// attribute values of the element being read (absent optional attributes keep the previous
// element's values).
int g_instances = 0;
// g_parser is given a pointer to this table, so the two are made and deleted together, the parser
// first.
XmlVTabParser* g_types = nullptr;
XmlTagParser* g_parser = nullptr;
// The parser holds the addresses of these fields, so they have to outlive it. After an element
// with mask="FF00", one without a mask gets FF00 too.
struct Temp {
    ChanValueAttrs value;
    uint32_t pid = 0;
    ChanTextAttrs text;
} g_tmp;
// One connection serves all channels. The first setup that needs it makes it, and after a failed
// attempt the next setup tries again.
gw_client_t* g_client = nullptr;

const gw_callback_list_t chan_meas_callbacks = [] {
    gw_callback_list_t l{};
    l.entry[GW_CB_DATA] = {readCyclic, 100};
    return l;
}();

void makeParsers() {
    g_types = chan_new_type_table();
    // Twelve attributes are registered: type, adr, mask and six coefficients, then pid, then name
    // and vtab.
    g_parser = new XmlTagParser(12);
    chan_add_value_attributes(g_parser, g_types, &g_tmp.value, true);
    g_parser->addAttribute("pid", &g_tmp.pid, 4, XML_TYPE_UINT, false);
    chan_add_text_attributes(g_parser, &g_tmp.text, false);
}

// The "type" attribute texts, their codes and the value type each code stands for.
struct ChanTypeName {
    const char* text;
    TypeEnum_t code;
    chan_dtype_e dtype;
};
// Both directions use this table: chan_new_type_table takes text and code from it, convDataType
// code and value type. A new value type also needs its case in chan_dtype_size, chan_value_put and
// chan_value_x.
constexpr ChanTypeName kChanTypes[] = {
    {"UINT8", TYPE_UINT8, CHAN_UINT8},    {"SINT8", TYPE_SINT8, CHAN_SINT8},
    {"UINT16", TYPE_UINT16, CHAN_UINT16}, {"SINT16", TYPE_SINT16, CHAN_SINT16},
    {"UINT32", TYPE_UINT32, CHAN_UINT32}, {"SINT32", TYPE_SINT32, CHAN_SINT32},
    {"FLOAT", TYPE_FLOAT, CHAN_FLOAT},    {"BOOL", TYPE_BOOL, CHAN_BOOL},
};

// The measurement address holds the owner's PID in its top byte and the address inside the
// owner's measurement space below it: a larger "pid" or an "adr" reaching into the top byte
// would name another owner.
void checkAddress(XmlScan* scan) {
    if (g_tmp.pid > 0xFF) {
        throw XmlError("attribute out of range", "pid", scan->line(), scan->column());
    }
    if (g_tmp.value.adr > 0xFFFFFF) {
        throw XmlError("attribute out of range", "adr", scan->line(), scan->column());
    }
}

}  // namespace

// Size of one value on the bus in bytes. A result of 0 marks an undefined type, and setup and the
// raw value getters test for it.
uint32_t chan_dtype_size(uint32_t type) {
    switch (type) {
        case CHAN_SINT8:
        case CHAN_UINT8:
        case CHAN_BOOL:
            return 1;
        case CHAN_SINT16:
        case CHAN_UINT16:
            return 2;
        case CHAN_SINT32:
        case CHAN_UINT32:
        case CHAN_FLOAT:
            return 4;
        default:
            return 0;
    }
}

ChanData::ChanData(XmlScan* scan, XmlTok_t* tok) {
    if (g_instances == 0) {
        makeParsers();
    }
    // Counted before parsing. The destructor does not run for an object whose constructor throws,
    // so the handler below has to take the count back itself.
    ++g_instances;
    // Unlike the value attributes, these three never carry over from the previous element.
    g_tmp.pid = 0;
    g_tmp.text.name[0] = '\0';
    g_tmp.text.vtab[0] = '\0';
    try {
        const int32_t r = g_parser->parse(scan);
        // Checked before the element's content is scanned over, while the scanner's line and
        // column still belong to this tag.
        checkAddress(scan);
        if (r == XMLTOK_END_START) {
            scan->scanOverTag(tok);
        } else if (r != XMLTOK_END_EMPTY) {
            throw XmlError("unexpected token");
        }
    } catch (...) {
        // No object was made: the count and the shared parsers are as before.
        if (--g_instances == 0) {
            delete g_parser;
            delete g_types;
            g_parser = nullptr;
            g_types = nullptr;
        }
        throw;
    }
    memcpy(name_, g_tmp.text.name, sizeof name_);
    memcpy(vtab_, g_tmp.text.vtab, sizeof vtab_);
    // A text that fills the whole field loses its last character to the terminator.
    name_[CHANDATA_TEXT_SIZE - 1] = '\0';
    vtab_[CHANDATA_TEXT_SIZE - 1] = '\0';
    // pid="18" with adr="1A0" gives 0x120001A0. checkAddress has limited adr to 24 bits, so the
    // sum cannot carry into the PID.
    address_ = g_tmp.value.adr + (g_tmp.pid << 24);
    mask_ = g_tmp.value.mask;
    shift_ = chan_mask_shift(mask_);
    valueType_ = convDataType(static_cast<TypeEnum_t>(g_tmp.value.type));
    memcpy(coeff_, g_tmp.value.coeff, sizeof coeff_);
}

// The last object takes the shared parsers with it, and a later constructor makes them again. The
// connection in g_client and the values in g_tmp stay.
ChanData::~ChanData() {
    if (--g_instances == 0) {
        delete g_parser;
        delete g_types;
        g_parser = nullptr;
        g_types = nullptr;
    }
}

chan_dtype_e ChanData::convDataType(TypeEnum_t type) {
    for (const ChanTypeName& t : kChanTypes) {
        if (t.code == type) {
            return t.dtype;
        }
    }
    return CHAN_INVALID;
}

// The caller owns the returned table and deletes it.
XmlVTabParser* chan_new_type_table() {
    auto* table = new XmlVTabParser(static_cast<int>(std::size(kChanTypes)));
    for (const ChanTypeName& t : kChanTypes) {
        table->addPair(t.text, t.code);
    }
    return table;
}

// The parser writes into *a on each later parse, so *a has to live as long as the parser is used.
void chan_add_value_attributes(XmlTagParser* parser, XmlVTabParser* types, ChanValueAttrs* a,
                               bool optional) {
    parser->addAttributeVTab("type", types, &a->type, 2, optional);
    parser->addAttribute("adr", &a->adr, 4, XML_TYPE_HEX, optional);
    parser->addAttribute("mask", &a->mask, 4, XML_TYPE_HEX, optional);
    // The order fixes the indices: a is coeff[0] and f is coeff[5]. chan_phys uses b, c and f.
    static const char* const coeffNames[] = {"a", "b", "c", "d", "e", "f"};
    for (int i = 0; i < 6; ++i) {
        parser->addAttribute(coeffNames[i], &a->coeff[i], 4, XML_TYPE_FLOAT, optional);
    }
}

void chan_add_text_attributes(XmlTagParser* parser, ChanTextAttrs* a, bool optional) {
    parser->addAttribute("name", a->name, CHAN_TEXT_SIZE, XML_TYPE_STRING, optional);
    parser->addAttribute("vtab", a->vtab, CHAN_TEXT_SIZE, XML_TYPE_STRING, optional);
}

uint8_t chan_mask_shift(uint32_t mask) {
    // countr_zero(0) is 32, and shifting a 32-bit value by that is undefined, so a mask of 0 gives
    // a shift of 0. A mask of 0xFF00 gives 8.
    return mask != 0 ? static_cast<uint8_t>(std::countr_zero(mask)) : 0;
}

double chan_phys(const float coeff[6], double x) {
    // Solves raw = (b * phys + c) / f for phys. With b = 10, c = 5 and f = 1, a raw value of 25
    // gives (25 - 5) / 10 = 2. b must not be 0.
    return (coeff[5] * x - coeff[2]) / coeff[1];
}

// Packs a raw value into one 64-bit word: the bits of the double for CHAN_FLOAT, otherwise the
// 32-bit integer with zeros above it. chan_raw_from_word reverses this only when given the same
// type.
uint64_t chan_raw_word(uint32_t type, const ChanRaw& raw) {
    return type == CHAN_FLOAT ? std::bit_cast<uint64_t>(raw.f) : raw.u;
}

ChanRaw chan_raw_from_word(uint32_t type, uint64_t word) {
    ChanRaw raw{};
    if (type == CHAN_FLOAT) {
        raw.f = std::bit_cast<double>(word);
    } else {
        raw.u = static_cast<uint32_t>(word);
    }
    return raw;
}

void ChanData::setup(uint16_t raster, uint16_t extra) {
    // A channel without a defined value type has no sample size: it is not bound.
    const uint32_t size = chan_dtype_size(valueType_);
    if (size == 0) {
        return;
    }
    if (g_client == nullptr) {
        g_client = gw_connect(&chan_meas_callbacks);
        if (g_client == nullptr) {
            return;
        }
    }
    // The size is passed negated, so 2 becomes 0xFFFFFFFE. The address is split again: 0x120001A0
    // gives 0x1A0 here and 0x12 as the PID argument below.
    const uint32_t list[4] = {static_cast<uint32_t>(-static_cast<int32_t>(size)),
                              address_ & 0xFFFFFFu, 0, 0};
    // The list is given this object's address and readCyclic gets it back, so the object has to
    // stay in place while samples arrive. The sample size is the value plus its 4-byte time stamp.
    listHandle_ = gw_setup_list(g_client, list, this, sizeof list, raster,
                                static_cast<uint16_t>(address_ >> 24), 0, 0, 1, 4,
                                static_cast<uint16_t>(size + 4), extra);
    if (listHandle_ != 0) {
        gw_start_list(listHandle_);
    }
}

void ChanData::putData(const uint8_t* v) {
    if (!chan_value_put(valueType_, v, &raw_)) {
        return;
    }
    // Drops the kept physical value, so that the next getQuantData converts the new raw value.
    converted_ = 0;
    newData_ = 1;
}

// Decodes one big-endian value into raw. An undefined type returns false and leaves raw as it was.
bool chan_value_put(uint32_t type, const uint8_t* v, ChanRaw* raw) {
    switch (type) {
        case CHAN_SINT8:
            // Sign-extended to 32 bits, so the byte 0xFE is stored as 0xFFFFFFFE and later reads
            // as -2.
            raw->u = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(v[0])));
            return true;
        case CHAN_UINT8:
        case CHAN_BOOL:
            raw->u = v[0];
            return true;
        case CHAN_SINT16:
            raw->u =
                static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(bus_get16(v))));
            return true;
        case CHAN_UINT16:
            raw->u = bus_get16(v);
            return true;
        case CHAN_SINT32:
        case CHAN_UINT32:
            raw->u = bus_get32(v);
            return true;
        case CHAN_FLOAT:
            raw->f = std::bit_cast<float>(bus_get32(v));
            return true;
        default:
            return false;
    }
}

double chan_value_x(uint32_t type, uint32_t mask, uint8_t shift, const ChanRaw& raw) {
    switch (type) {
        case CHAN_SINT8:
        case CHAN_SINT16:
        case CHAN_SINT32:
            // Only the shift derived from the mask applies to signed types, not the mask itself.
            // The sign is kept: -32 shifted by 4 gives -2.
            return static_cast<int32_t>(raw.u) >> shift;
        case CHAN_FLOAT:
            return raw.f;
        case CHAN_UINT8:
        case CHAN_UINT16:
        case CHAN_UINT32:
        case CHAN_BOOL:
            // A mask of 0 means the whole value. Raw 0x1234 with mask 0xFF00 and shift 8 gives
            // 0x12, which is 18.
            return mask != 0 ? ((raw.u & mask) >> shift) : raw.u;
        default:
            return 0.0;
    }
}

// The three raw getters ignore mask, shift and coefficients, and return 0 for an undefined type.
uint32_t chan_raw_u32(uint32_t type, const ChanRaw& raw) {
    if (type == CHAN_FLOAT) {
        return sat_conv<uint32_t>(raw.f);
    }
    return chan_dtype_size(type) != 0 ? raw.u : 0;
}
int32_t chan_raw_i32(uint32_t type, const ChanRaw& raw) {
    if (type == CHAN_FLOAT) {
        return sat_conv<int32_t>(raw.f);
    }
    // The bits are reinterpreted, so an unsigned 0xFFFFFFFF reads as -1.
    return chan_dtype_size(type) != 0 ? static_cast<int32_t>(raw.u) : 0;
}
double chan_raw_f64(uint32_t type, const ChanRaw& raw) {
    if (type == CHAN_FLOAT) {
        return raw.f;
    }
    if (chan_dtype_size(type) == 0) {
        return 0.0;
    }
    if (type == CHAN_SINT8 || type == CHAN_SINT16 || type == CHAN_SINT32) {
        // Without the step through int32_t, a stored -2 would come out as 4294967294.
        return static_cast<int32_t>(raw.u);
    }
    return raw.u;
}

void ChanData::updateData() {
    phys_ = chan_phys(coeff_, chan_value_x(valueType_, mask_, shift_, raw_));
    converted_ = 1;
}

void ChanData::getRawData(uint32_t& out) const {
    out = chan_raw_u32(valueType_, raw_);
}
void ChanData::getRawData(int32_t& out) const {
    out = chan_raw_i32(valueType_, raw_);
}
void ChanData::getRawData(double& out) const {
    out = chan_raw_f64(valueType_, raw_);
}
int ChanData::getRawData(void* buffer, int size) const {
    // Copies no more than the value's own size or the buffer's, and returns the number of bytes
    // copied. A size of 0 or less copies nothing.
    const int n = std::min(size, static_cast<int>(chan_dtype_size(valueType_)));
    if (buffer == nullptr || n <= 0) {
        return 0;
    }
    if (valueType_ == CHAN_FLOAT) {
        // The value was widened from a float when it was stored, so narrowing it restores the
        // received number.
        const float f = static_cast<float>(raw_.f);
        memcpy(buffer, &f, n);
    } else {
        memcpy(buffer, &raw_.u, n);
    }
    return n;
}
void ChanData::getQuantData(uint32_t& out) {
    double v;
    getQuantData(v);
    // Goes through sat_conv because a plain cast of a double outside the target's range is
    // undefined.
    out = sat_conv<uint32_t>(v);
}
void ChanData::getQuantData(int32_t& out) {
    double v;
    getQuantData(v);
    out = sat_conv<int32_t>(v);
}
void ChanData::getQuantData(double& out) {
    if (converted_ == 0) {
        updateData();
    }
    out = phys_;
}

// Called with the channel that setup registered. An error sets the channel's error flag but keeps
// its last value and its newData_ flag; the next call without an error clears the error flag, even
// when it brings no sample.
uint16_t readCyclic(uint32_t error, void* sample, void* chan) {
    auto* c = static_cast<ChanData*>(chan);
    if (c == nullptr) {
        return 1;
    }
    if (error != 0) {
        c->error_ = 1;
        return 1;
    }
    c->error_ = 0;
    if (sample != nullptr) {
        // The value follows the sample's 4-byte time stamp.
        c->putData(static_cast<const uint8_t*>(sample) + 4);
    }
    return 1;
}

void chan_meas_setup(ChanData* chan, uint16_t extra, uint16_t raster) {
    if (chan != nullptr) {
        // The two arguments change places here: setup takes the raster first.
        chan->setup(raster, extra);
    }
}

uint8_t chan_meas_getValue(ChanData* chan, double* value, uint32_t* error) {
    if (chan == nullptr) {
        return 0;
    }
    // Tells whether a sample came since the last read. chan_meas_getRawData clears the same flag,
    // so a sample reported by one function is not reported as fresh by the other. The last value
    // is delivered even when it is not fresh.
    const uint8_t fresh = chan->newData_;
    chan->newData_ = 0;
    if (error != nullptr) {
        *error = chan->error_;
    }
    if (value != nullptr) {
        chan->getQuantData(*value);
    }
    return fresh;
}

uint8_t chan_meas_getRawData(ChanData* chan, void* buffer, int32_t size, uint32_t* error) {
    if (chan == nullptr) {
        return 0;
    }
    const uint8_t fresh = chan->newData_;
    chan->newData_ = 0;
    if (error != nullptr) {
        *error = chan->error_;
    }
    // A null buffer copies nothing, yet the flag has already been cleared. The number of bytes
    // copied is not passed on to the caller.
    chan->getRawData(buffer, size);
    return fresh;
}
