// Where an edited menu setting lives: a typed variable of the calibration area described by the
// variable registry, or a named variable of the named-variable store. The editor reads and writes
// physical values through one of these and never holds the setting itself.
#pragma once

#include <cstdint>

struct meascalinfo_t;

class BaseValueAccessor {
  public:
    virtual ~BaseValueAccessor() = default;
    virtual double get() const = 0;
    virtual void set(double value) = 0;
};

// A registry variable: raw = sens x physical + offset. Reads and writes go through the
// calibration area's checked access, so an address outside it is never touched.
class RamValueAccessor : public BaseValueAccessor {
  public:
    RamValueAccessor(uint32_t address, const meascalinfo_t* info) : adr(address), rec(info) {}
    double get() const override;
    // Refused without address or record, with a zero slope or a NaN value; integer types are
    // truncated toward zero and saturate at both ends of their range.
    void set(double value) override;

  private:
    uint32_t adr;
    const meascalinfo_t* rec;
};

class VariableAccessor : public BaseValueAccessor {
  public:
    VariableAccessor(const char* name, float dflt);
    double get() const override;
    void set(double value) override;

  private:
    char name_[32] = {};
    float default_ = 0.0f;
};
