// The calibration area of the process and the offsets and accessors of every object and
// variable in it, produced from the one layout description frame/cal_layout.def.
//
// Virtual addresses are offsets from the area's start. Reference-page objects have two
// accessors: cal_NAME() reads the reference page, calact_NAME() the active page (reference or
// working page, as seramActiveOffset says) for online-adjustable values.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>

inline constexpr uint32_t SERAM_AREA_SIZE = 0x70000;
inline constexpr uint32_t SERAM_PAGE_SIZE = 0x20000;  // reference and working page
inline constexpr uint32_t SERAM_REF_START = 0x00000;
inline constexpr uint32_t SERAM_WORK_START = 0x20000;
inline constexpr uint32_t SERAM_SIG_START = 0x40000;
inline constexpr uint32_t SERAM_SIG_SIZE = 6580;
inline constexpr uint32_t SERAM_ADAPT_START = 0x50000;
inline constexpr uint32_t SERAM_ADAPT_SIZE = 44;
inline constexpr uint32_t SERAM_ADAPTV_START = 0x60000;
inline constexpr uint32_t SERAM_ADAPTV_SIZE = 7192;
inline constexpr uint32_t SERAM_EPK_OFFSET = 32;
inline constexpr uint32_t SERAM_EPK_SIZE = 33;
inline constexpr uint32_t SERAM_PAYLOAD_SIZE = 0x1E19C;                 // bytes before the CRC word
inline constexpr uint32_t SERAM_DATASET_SIZE = SERAM_PAYLOAD_SIZE + 4;  // payload and CRC word

// The calibration area (page aligned).
extern uint8_t seramArea[SERAM_AREA_SIZE];
// 0: reference page active; 0x20000: working page active.
extern std::atomic<uint32_t> seramActiveOffset;

enum CalPage : uint8_t { CAL_PAGE_REF, CAL_PAGE_SIG, CAL_PAGE_ADAPT, CAL_PAGE_ADAPTV };
enum CalType : uint8_t {
    CAL_TYPE_u8,
    CAL_TYPE_s8,
    CAL_TYPE_u16,
    CAL_TYPE_s16,
    CAL_TYPE_u32,
    CAL_TYPE_s32,
    CAL_TYPE_f32,
    CAL_TYPE_f64,
    CAL_TYPE_text,
};

inline constexpr uint32_t CAL_PAGE_BASE_REF = SERAM_REF_START;
inline constexpr uint32_t CAL_PAGE_BASE_SIG = SERAM_SIG_START;
inline constexpr uint32_t CAL_PAGE_BASE_ADAPT = SERAM_ADAPT_START;
inline constexpr uint32_t CAL_PAGE_BASE_ADAPTV = SERAM_ADAPTV_START;

using cal_u8 = uint8_t;
using cal_s8 = int8_t;
using cal_u16 = uint16_t;
using cal_s16 = int16_t;
using cal_u32 = uint32_t;
using cal_s32 = int32_t;
using cal_f32 = float;
using cal_f64 = double;

namespace cal_detail {
template <typename T>
inline T& at(uint32_t virt) {
    return *std::launder(reinterpret_cast<T*>(seramArea + virt));
}
template <typename T, uint32_t N>
using Obj = std::conditional_t<N == 1, T, T[N]>;
}  // namespace cal_detail

// The two accessors of an entry: its place in the area, and the place read through the active
// page (only data-page objects follow the working page).
#define CAL_ACCESSORS(name, page)                                                   \
    inline CalObj_##name& cal_##name() {                                            \
        return cal_detail::at<CalObj_##name>(CALVA_##name);                         \
    }                                                                               \
    inline CalObj_##name& calact_##name() {                                         \
        return cal_detail::at<CalObj_##name>(                                       \
            CALVA_##name + (CAL_PAGE_##page == CAL_PAGE_REF                         \
                                ? seramActiveOffset.load(std::memory_order_relaxed) \
                                : 0u));                                             \
    }
#define CAL_NUM(name, page, offset, type, count, def)                         \
    inline constexpr uint32_t CALVA_##name = CAL_PAGE_BASE_##page + (offset); \
    inline constexpr uint32_t CALSIZE_##name = sizeof(cal_##type) * (count);  \
    using CalObj_##name = cal_detail::Obj<cal_##type, (count)>;               \
    CAL_ACCESSORS(name, page)
#define CAL_TEXT(name, page, offset, size, def)                               \
    inline constexpr uint32_t CALVA_##name = CAL_PAGE_BASE_##page + (offset); \
    inline constexpr uint32_t CALSIZE_##name = (size);                        \
    using CalObj_##name = char[(size)];                                       \
    CAL_ACCESSORS(name, page)
#include "frame/cal_layout.def"
#undef CAL_NUM
#undef CAL_TEXT
#undef CAL_ACCESSORS

// One row of the layout, for tools, tests and the variable registry.
struct CalLayoutEntry {
    const char* name;
    CalPage page;
    uint32_t offset;  // within the page
    uint32_t virt;    // virtual address in the area
    CalType type;
    uint32_t count;       // elements (texts: bytes)
    uint32_t size;        // bytes
    double defNum;        // default of a numeric entry
    const char* defText;  // default of a text, else nullptr
};
extern const CalLayoutEntry calLayoutTable[];
extern const size_t calLayoutCount;

const char* calPageName(CalPage page);
const char* calTypeName(CalType type);
// The entry of a name, or nullptr.
const CalLayoutEntry* calLayoutFind(const char* name);

// Writes every default of the layout into an area of SERAM_AREA_SIZE bytes (reference page with
// its CRC word, signal and adaptation pages); the working page is left alone.
void calLayoutFillDefaults(uint8_t* area);
// The built-in dataset (payload and CRC word, SERAM_DATASET_SIZE bytes) into out.
void calLayoutDefaultDataset(uint8_t* out);
