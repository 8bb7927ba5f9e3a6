// The calibration area and the table of its layout, both made from frame/cal_layout.def.
#include "frame/cal_layout.h"

#include <cstring>
#include <iterator>
#include <type_traits>
#include <vector>

#include "frame/checksum.h"

// Static storage starts as zero, so bytes that no layout entry covers, and the whole working page,
// are zero until something writes them.
alignas(4096) uint8_t seramArea[SERAM_AREA_SIZE];
std::atomic<uint32_t> seramActiveOffset{0};

namespace {

// Usable at compile time for layoutSound. The 0 for an unknown page makes the size test there
// fail.
constexpr uint32_t pageSize(CalPage p) {
    switch (p) {
        case CAL_PAGE_REF:
            return SERAM_DATASET_SIZE;
        case CAL_PAGE_SIG:
            return SERAM_SIG_SIZE;
        case CAL_PAGE_ADAPT:
            return SERAM_ADAPT_SIZE;
        case CAL_PAGE_ADAPTV:
            return SERAM_ADAPTV_SIZE;
    }
    return 0;
}

struct Span {
    CalPage page;
    uint32_t offset;
    uint32_t size;
    uint32_t align;
};

// One span per layout entry, in the order of the .def file. Numbers must be aligned to their
// element size; texts may start at any byte.
constexpr Span kSpans[] = {
#define CAL_NUM(name, page, offset, type, count, def) \
    {CAL_PAGE_##page, (offset), sizeof(cal_##type) * (count), sizeof(cal_##type)},
#define CAL_TEXT(name, page, offset, size, def) {CAL_PAGE_##page, (offset), (size), 1},
#include "frame/cal_layout.def"
#undef CAL_NUM
#undef CAL_TEXT
};

// Within its page, aligned, in ascending order without overlap inside each page.
constexpr bool layoutSound() {
    for (size_t i = 0; i < sizeof kSpans / sizeof kSpans[0]; ++i) {
        const Span& s = kSpans[i];
        // The size is compared with the page first, so the subtraction cannot wrap below zero. On
        // the 44-byte ADAPT page, for example, a 4-byte value may start at offset 40 at the
        // latest.
        if (s.size == 0 || s.size > pageSize(s.page) || s.offset > pageSize(s.page) - s.size ||
            s.offset % s.align != 0) {
            return false;
        }
        // Walks back from the entry before i down to 0; the test before the decrement keeps the
        // unsigned index from wrapping.
        for (size_t j = i; j-- > 0;) {
            if (kSpans[j].page == s.page) {
                // Comparing with the nearest earlier entry of the same page is enough, because
                // that entry has already passed the same test against its own predecessor. Entries
                // of different pages may therefore be mixed in the .def file.
                if (kSpans[j].offset + kSpans[j].size > s.offset) {
                    return false;
                }
                break;
            }
        }
    }
    return true;
}
static_assert(layoutSound(), "cal_layout.def: an entry overlaps, is misaligned or leaves its page");

// Texts must keep room for their terminator.
constexpr bool textsFit() {
    bool ok = true;
#define CAL_NUM(name, page, offset, type, count, def)
// sizeof of a literal counts its terminator, so a text of 32 characters needs an object of 33
// bytes.
#define CAL_TEXT(name, page, offset, size, def) ok = ok && sizeof(def) <= (size);
#include "frame/cal_layout.def"
#undef CAL_NUM
#undef CAL_TEXT
    return ok;
}
static_assert(textsFit(), "cal_layout.def: a text default is longer than its object");

// These constants are written by hand in the header while the CALVA and CALSIZE values come from
// the .def file; moving an entry there without adapting the constants stops the build.
static_assert(CALVA_EPKID_FOR_APP == SERAM_EPK_OFFSET && CALSIZE_EPKID_FOR_APP == SERAM_EPK_SIZE);
static_assert(CALVA_SERAM_CRC == SERAM_PAYLOAD_SIZE);
static_assert(CALVA_RtpIndex == SERAM_SIG_START,
              "the signal page starts with the application index");

uint32_t pageBase(CalPage p) {
    switch (p) {
        case CAL_PAGE_REF:
            return SERAM_REF_START;
        case CAL_PAGE_SIG:
            return SERAM_SIG_START;
        case CAL_PAGE_ADAPT:
            return SERAM_ADAPT_START;
        case CAL_PAGE_ADAPTV:
            return SERAM_ADAPTV_START;
    }
    return 0;
}

template <typename T>
void fillNum(uint8_t* area, uint32_t virt, uint32_t count, double def) {
    // A double holds every 32-bit integer exactly, so one default type serves all entries.
    // Conversion to an integer type cuts off any fraction.
    T v = static_cast<T>(def);
    for (uint32_t i = 0; i < count; ++i) {
        // Copying bytes lets area be any byte buffer, whatever its alignment.
        std::memcpy(area + virt + i * sizeof(T), &v, sizeof(T));
    }
}

template <typename Arr>
void fillPoints(uint8_t* area, uint32_t virt, const double* points, size_t n) {
    using T = std::remove_all_extents_t<Arr>;
    static_assert(std::is_array_v<Arr>, "CAL_POINTS names an array entry");
    // Points beyond the array's length are ignored; elements without a point keep the common
    // default that fillNum wrote before.
    for (size_t i = 0; i < n && i < std::extent_v<Arr>; ++i) {
        const T v = static_cast<T>(points[i]);
        std::memcpy(area + virt + i * sizeof(T), &v, sizeof(T));
    }
}

// The process image starts with the built-in defaults.
const bool kFilled = (calLayoutFillDefaults(seramArea), true);

}  // namespace

// kFilled above reads this table during start-up although it is defined later. That works as long
// as every field is a constant expression, because the table is then complete before any dynamic
// initialization runs.
const CalLayoutEntry calLayoutTable[] = {
#define CAL_NUM(name, page, offset, type, count, def)     \
    {#name,                                               \
     CAL_PAGE_##page,                                     \
     (offset),                                            \
     CAL_PAGE_BASE_##page + (offset),                     \
     CAL_TYPE_##type,                                     \
     (count),                                             \
     static_cast<uint32_t>(sizeof(cal_##type) * (count)), \
     static_cast<double>(def),                            \
     nullptr},
#define CAL_TEXT(name, page, offset, size, def) \
    {#name,                                     \
     CAL_PAGE_##page,                           \
     (offset),                                  \
     CAL_PAGE_BASE_##page + (offset),           \
     CAL_TYPE_text,                             \
     (size),                                    \
     (size),                                    \
     0.0,                                       \
     def},
#include "frame/cal_layout.def"
#undef CAL_NUM
#undef CAL_TEXT
};
const size_t calLayoutCount = sizeof calLayoutTable / sizeof calLayoutTable[0];

// The names are indexed by the enum value, so their order must follow CalPage.
const char* calPageName(CalPage page) {
    static const char* const names[] = {"REF", "SIG", "ADAPT", "ADAPTV"};
    return page <= CAL_PAGE_ADAPTV ? names[page] : "?";
}

// Indexed like calPageName: a new CalType needs its name at the same position, and the bound must
// follow the last value.
const char* calTypeName(CalType type) {
    static const char* const names[] = {"u8",  "s8",  "u16", "s16", "u32",
                                        "s32", "f32", "f64", "text"};
    return type <= CAL_TYPE_text ? names[type] : "?";
}

const CalLayoutEntry* calLayoutFind(const char* name) {
    if (name == nullptr)
        return nullptr;
    // A linear, case-sensitive search that returns the first match.
    for (size_t i = 0; i < calLayoutCount; ++i) {
        if (std::strcmp(calLayoutTable[i].name, name) == 0)
            return &calLayoutTable[i];
    }
    return nullptr;
}

// The order matters: common defaults first, then the arrays with points of their own, which
// overwrite them, and the CRC last because it covers both.
void calLayoutFillDefaults(uint8_t* area) {
    for (size_t i = 0; i < calLayoutCount; ++i) {
        const CalLayoutEntry& e = calLayoutTable[i];
        uint32_t virt = pageBase(e.page) + e.offset;
        // The type is known only at run time here, so the switch picks the matching template
        // instance.
        switch (e.type) {
            case CAL_TYPE_u8:
                fillNum<uint8_t>(area, virt, e.count, e.defNum);
                break;
            case CAL_TYPE_s8:
                fillNum<int8_t>(area, virt, e.count, e.defNum);
                break;
            case CAL_TYPE_u16:
                fillNum<uint16_t>(area, virt, e.count, e.defNum);
                break;
            case CAL_TYPE_s16:
                fillNum<int16_t>(area, virt, e.count, e.defNum);
                break;
            case CAL_TYPE_u32:
                fillNum<uint32_t>(area, virt, e.count, e.defNum);
                break;
            case CAL_TYPE_s32:
                fillNum<int32_t>(area, virt, e.count, e.defNum);
                break;
            case CAL_TYPE_f32:
                fillNum<float>(area, virt, e.count, e.defNum);
                break;
            case CAL_TYPE_f64:
                fillNum<double>(area, virt, e.count, e.defNum);
                break;
            case CAL_TYPE_text:
                // Clearing the whole object first removes the rest of a longer earlier text and
                // supplies the terminator, for which textsFit guarantees room.
                std::memset(area + virt, 0, e.size);
                std::memcpy(area + virt, e.defText, std::strlen(e.defText));
                break;
        }
    }
    // Arrays whose elements have defaults of their own.
#define CAL_NUM(name, page, offset, type, count, def)
// With the number and text macros empty, this pass over the .def file produces code for the
// CAL_POINTS entries only.
#define CAL_TEXT(name, page, offset, size, def)
#define CAL_POINTS(name, ...)                                                     \
    {                                                                             \
        static const double points[] = {__VA_ARGS__};                             \
        fillPoints<CalObj_##name>(area, CALVA_##name, points, std::size(points)); \
    }
#include "frame/cal_layout.def"
#undef CAL_NUM
#undef CAL_TEXT
#undef CAL_POINTS
    // Covers all payload bytes, including gaps between entries, which keep whatever the area held
    // before. The CRC word follows with its low byte first: 0x1234 is stored as 34 12 00 00.
    uint16_t crc = crc16_ibm_accu(area + SERAM_REF_START, SERAM_PAYLOAD_SIZE, 0);
    area[SERAM_PAYLOAD_SIZE] = static_cast<uint8_t>(crc & 0xFF);
    area[SERAM_PAYLOAD_SIZE + 1] = static_cast<uint8_t>(crc >> 8);
    area[SERAM_PAYLOAD_SIZE + 2] = 0;
    area[SERAM_PAYLOAD_SIZE + 3] = 0;
}

void calLayoutDefaultDataset(uint8_t* out) {
    // Works in a scratch area of full size, since the fill writes the other pages too; the live
    // seramArea stays untouched. The zeroed gaps make the dataset and its CRC the same on every
    // call.
    std::vector<uint8_t> area(SERAM_AREA_SIZE, 0);
    calLayoutFillDefaults(area.data());
    std::memcpy(out, area.data() + SERAM_REF_START, SERAM_DATASET_SIZE);
}
