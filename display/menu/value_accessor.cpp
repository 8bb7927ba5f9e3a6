#include "display/menu/value_accessor.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <utility>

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

// Integer types truncate toward zero and saturate; floating types take the value as it is.
template <typename T>
void writeAs(uint32_t virt, double raw) {
    T v;
    if constexpr (std::is_integral_v<T>) {
        v = sat_conv<T>(raw);
    } else {
        v = static_cast<T>(raw);
    }
    seramDownload(virt, reinterpret_cast<const uint8_t*>(&v), sizeof v);
}

// The C type of each record value type, in the order of their codes.
using ValueTypes = std::tuple<uint8_t, int8_t, uint16_t, int16_t, uint32_t, int32_t, float, double>;
static_assert(MEASCALINFO_UINT8 == 0 && MEASCALINFO_SINT8 == 1 && MEASCALINFO_UINT16 == 2 &&
              MEASCALINFO_SINT16 == 3 && MEASCALINFO_UINT32 == 4 && MEASCALINFO_SINT32 == 5 &&
              MEASCALINFO_FLOAT == 6 && kTypeDouble == 7);

template <typename Fn, size_t... I>
bool withValueType(uint32_t dType, Fn&& fn, std::index_sequence<I...>) {
    return ((dType == I ? (fn(std::tuple_element_t<I, ValueTypes>{}), true) : false) || ...);
}

// Calls fn with a value of the C type of a record's value type; false for an unknown type.
template <typename Fn>
bool withValueType(uint32_t dType, Fn&& fn) {
    return withValueType(dType, fn, std::make_index_sequence<std::tuple_size_v<ValueTypes>>{});
}

}  // namespace

double RamValueAccessor::get() const {
    if (adr == 0 || rec == nullptr || rec->sens == 0.0f) {
        return 0.0;
    }
    const uint32_t virt = adr & kOwnerMask;
    bool ok = false;
    double raw = 0.0;
    const bool known =
        withValueType(rec->dType, [&](auto t) { raw = readAs<decltype(t)>(virt, ok); });
    if (!known || !ok) {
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
    withValueType(rec->dType, [&](auto t) { writeAs<decltype(t)>(virt, raw); });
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
