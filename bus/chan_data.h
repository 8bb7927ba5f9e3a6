// Channel binding: one measured channel as a configuration element names it (type, address,
// owner PID, mask, conversion coefficients, name, value table), bound on request to the
// measurement gateway, which delivers its samples at a raster; the value is converted to a
// physical value (f × V − c) / b.
#pragma once

#include <cstdint>

#include "frame/xml_reader.h"

struct gw_client_t;

// Codes of the "type" attribute texts.
enum TypeEnum_t : uint32_t {
    TYPE_UINT8 = 1,
    TYPE_SINT8 = 2,
    TYPE_UINT16 = 3,
    TYPE_SINT16 = 4,
    TYPE_UINT32 = 5,
    TYPE_SINT32 = 6,
    TYPE_FLOAT = 7,
    TYPE_BOOL = 8,
};

// Value type of gateway consumers and of the CAN configuration.
enum chan_dtype_e : uint32_t {
    CHAN_SINT8 = 0,
    CHAN_UINT8 = 1,
    CHAN_SINT16 = 2,
    CHAN_UINT16 = 3,
    CHAN_SINT32 = 4,
    CHAN_UINT32 = 5,
    CHAN_FLOAT = 6,
    CHAN_BOOL = 7,
    CHAN_INVALID = 255,
};

inline constexpr int CHAN_TEXT_SIZE = 255;
inline constexpr int CHANDATA_TEXT_SIZE = CHAN_TEXT_SIZE;

// The value attributes of a channel tag ("type", "adr", "mask", "a" to "f") and its texts
// ("name", "vtab"), as the readers of channel tags declare them to their tag parser.
struct ChanValueAttrs {
    int16_t type = 0;
    uint32_t adr = 0;
    uint32_t mask = 0;
    float coeff[6] = {};  // a to f
};
struct ChanTextAttrs {
    char name[CHAN_TEXT_SIZE] = {};
    char vtab[CHAN_TEXT_SIZE] = {};
};
// The table of the "type" texts and their TypeEnum_t codes; the caller deletes it.
XmlVTabParser* chan_new_type_table();
void chan_add_value_attributes(XmlTagParser* parser, XmlVTabParser* types, ChanValueAttrs* a,
                               bool optional);
void chan_add_text_attributes(XmlTagParser* parser, ChanTextAttrs* a, bool optional);

// The last sample of a channel: integer types as their 32-bit word (signed ones sign-extended),
// FLOAT widened to double.
union ChanRaw {
    uint32_t u;
    double f;
};

class ChanData {
  public:
    // Parses the element whose start tag is the token just read; throws the reader's error.
    ChanData(XmlScan* scan, XmlTok_t* tok);
    ~ChanData();
    ChanData(const ChanData&) = delete;
    ChanData& operator=(const ChanData&) = delete;

    static chan_dtype_e convDataType(TypeEnum_t type);
    void setup(uint16_t raster, uint16_t extra);
    // Takes a big-endian value of the channel's type.
    void putData(const uint8_t* value);

    void getRawData(uint32_t& out) const;
    void getRawData(int32_t& out) const;
    void getRawData(double& out) const;
    int getRawData(void* buffer, int size) const;
    // Integer results saturate; NaN gives 0.
    void getQuantData(uint32_t& out);
    void getQuantData(int32_t& out);
    void getQuantData(double& out);
    uint8_t getMeasUpdateState() const { return newData_; }
    void setTimeout() { newData_ = 0; }

    uint32_t address() const { return address_; }
    uint32_t mask() const { return mask_; }
    uint8_t shift() const { return shift_; }
    uint32_t valueType() const { return valueType_; }
    const char* name() const { return name_; }
    const char* vtab() const { return vtab_; }
    float coeff(int i) const { return coeff_[i]; }
    uint32_t listHandle() const { return listHandle_; }

  private:
    friend uint16_t readCyclic(uint32_t error, void* sample, void* chan);
    friend uint8_t chan_meas_getValue(ChanData* chan, double* value, uint32_t* error);
    friend uint8_t chan_meas_getRawData(ChanData* chan, void* buffer, int32_t size,
                                        uint32_t* error);
    void updateData();

    uint32_t address_ = 0;
    uint32_t mask_ = 0;
    uint8_t shift_ = 0;
    uint32_t valueType_ = CHAN_INVALID;
    char name_[CHANDATA_TEXT_SIZE] = {};
    char vtab_[CHANDATA_TEXT_SIZE] = {};
    uint8_t error_ = 0;
    float coeff_[6] = {};  // a to f
    uint8_t newData_ = 0;
    uint8_t converted_ = 0;
    uint32_t listHandle_ = 0;
    ChanRaw raw_{};
    double phys_ = 0.0;
};

// The gateway's data callback: 1.
uint16_t readCyclic(uint32_t error, void* sample, void* chan);
void chan_meas_setup(ChanData* chan, uint16_t extra, uint16_t raster);
uint8_t chan_meas_getValue(ChanData* chan, double* value, uint32_t* error);
uint8_t chan_meas_getRawData(ChanData* chan, void* buffer, int32_t size, uint32_t* error);
// Bytes of a value of the type, 0 for an invalid type.
uint32_t chan_dtype_size(uint32_t type);

// Takes a big-endian value of the type into raw; false for an invalid type (raw unchanged).
bool chan_value_put(uint32_t type, const uint8_t* value, ChanRaw* raw);
// The integer x of the conversion: signed types shifted arithmetically (mask ignored), unsigned
// types masked and shifted logically, FLOAT as it is, 0 for an invalid type.
double chan_value_x(uint32_t type, uint32_t mask, uint8_t shift, const ChanRaw& raw);
// The raw value in the asked form (FLOAT and out-of-range values saturate, NaN gives 0).
uint32_t chan_raw_u32(uint32_t type, const ChanRaw& raw);
int32_t chan_raw_i32(uint32_t type, const ChanRaw& raw);
double chan_raw_f64(uint32_t type, const ChanRaw& raw);
// The shift of a mask: the position of its lowest set bit, 0 for no mask.
uint8_t chan_mask_shift(uint32_t mask);
// The physical value (f x - c) / b of the integer x of the conversion.
double chan_phys(const float coeff[6], double x);
// The raw value as one 64-bit word (a reader on another task loads it at once) and back.
uint64_t chan_raw_word(uint32_t type, const ChanRaw& raw);
ChanRaw chan_raw_from_word(uint32_t type, uint64_t word);
