#include "display/menu/value_accessor.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "bus/meascalinfo.h"
#include "bus/sat_conv.h"
#include "bus/variables.h"
#include "frame/seram.h"

namespace {

constexpr uint32_t kOwnerMask = 0x00FFFFFFu;  // the owner PID sits in the top byte
constexpr uint32_t kTypeDouble = 7;

template <typename T>
double readAs(uint32_t virt, bool& ok) {
    T v{};
    ok = seramReadMemory(reinterpret_cast<uint8_t*>(&v), virt, sizeof v) != 0;
    return static_cast<double>(v);
}

// Truncates toward zero and saturates into T.
template <typename T>
void writeInt(uint32_t virt, double raw) {
    const T v = sat_conv<T>(raw);
    seramDownload(virt, reinterpret_cast<const uint8_t*>(&v), sizeof v);
}

template <typename T>
void writeFloat(uint32_t virt, double raw) {
    const T v = static_cast<T>(raw);
    seramDownload(virt, reinterpret_cast<const uint8_t*>(&v), sizeof v);
}

}  // namespace

double RamValueAccessor::get() const {
    if (adr == 0 || rec == nullptr || rec->sens == 0.0f) {
        return 0.0;
    }
    const uint32_t virt = adr & kOwnerMask;
    bool ok = false;
    double raw = 0.0;
    switch (rec->dType) {
        case MEASCALINFO_UINT8:
            raw = readAs<uint8_t>(virt, ok);
            break;
        case MEASCALINFO_SINT8:
            raw = readAs<int8_t>(virt, ok);
            break;
        case MEASCALINFO_UINT16:
            raw = readAs<uint16_t>(virt, ok);
            break;
        case MEASCALINFO_SINT16:
            raw = readAs<int16_t>(virt, ok);
            break;
        case MEASCALINFO_UINT32:
            raw = readAs<uint32_t>(virt, ok);
            break;
        case MEASCALINFO_SINT32:
            raw = readAs<int32_t>(virt, ok);
            break;
        case MEASCALINFO_FLOAT:
            raw = readAs<float>(virt, ok);
            break;
        case kTypeDouble:
            raw = readAs<double>(virt, ok);
            break;
        default:
            return 0.0;
    }
    if (!ok) {
        return 0.0;
    }
    return (raw - static_cast<double>(rec->offset)) / static_cast<double>(rec->sens);
}

void RamValueAccessor::set(double value) {
    if (adr == 0 || rec == nullptr || rec->sens == 0.0f || std::isnan(value)) {
        return;
    }
    const uint32_t virt = adr & kOwnerMask;
    const double raw = static_cast<double>(rec->sens) * value + static_cast<double>(rec->offset);
    switch (rec->dType) {
        case MEASCALINFO_UINT8:
            writeInt<uint8_t>(virt, raw);
            break;
        case MEASCALINFO_SINT8:
            writeInt<int8_t>(virt, raw);
            break;
        case MEASCALINFO_UINT16:
            writeInt<uint16_t>(virt, raw);
            break;
        case MEASCALINFO_SINT16:
            writeInt<int16_t>(virt, raw);
            break;
        case MEASCALINFO_UINT32:
            writeInt<uint32_t>(virt, raw);
            break;
        case MEASCALINFO_SINT32:
            writeInt<int32_t>(virt, raw);
            break;
        case MEASCALINFO_FLOAT:
            writeFloat<float>(virt, raw);
            break;
        case kTypeDouble:
            writeFloat<double>(virt, raw);
            break;
        default:
            break;
    }
}

VariableAccessor::VariableAccessor(const char* name, float dflt) : default_(dflt) {
    snprintf(name_, sizeof name_, "%s", name != nullptr ? name : "");
    float v = 0.0f;
    if (!variables_getValue(name_, &v)) {
        variables_register(name_);
        variables_write(name_, default_);
    }
}

double VariableAccessor::get() const {
    float v = 0.0f;
    return variables_getValue(name_, &v) ? v : default_;
}

void VariableAccessor::set(double value) {
    variables_write(name_, static_cast<float>(value));
}
