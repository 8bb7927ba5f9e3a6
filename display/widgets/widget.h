// What every dashboard widget shares: plug-in descriptor and handler registration, change
// levels, owned texts, configuration chunks of "display.bin" decoded field by field, fonts taken
// from the resource pool for one drawing, colour areas with hysteresis, nine-patch tiles and the
// clip discipline of a render call.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "hmi/hm_application.h"
#include "hmi/hm_freetype.h"
#include "hmi/hm_managers.h"
#include "hmi/model/hm_renderext.h"

namespace widget {

inline constexpr const char* kDefaultFont = "fonts/CPMono_v07 Plain.otf";
inline constexpr uint32_t kSizePriority = 146;

// Change levels of a widget state.
inline constexpr int32_t kLayout = 0, kRedraw = 1, kDone = 2;

// Colour areas.
inline constexpr int32_t kLower = 0, kNormal = 1, kUpper = 2;

// The threshold members of a widget, in the order its chunk holds them.
struct ColorRange {
    uint8_t lower_limit = 0, upper_limit = 0;
    float lower_value = 0, upper_value = 0, lower_hyst = 0, upper_hyst = 0;
};

// The colour area for value, starting from the area in force: an area is entered at the
// threshold itself and left only beyond the hysteresis band.
int32_t update_color_area(int32_t area, float value, const ColorRange& range);

// A colour triple (lower, normal, upper) picked by area.
inline uint32_t pick(const uint32_t triple[3], int32_t area) {
    return triple[area < 0 || area > 2 ? 1 : area];
}

// 0 for null or empty.
uint32_t update_strlen(const char* text);

// Lowers the change level to cls and counts the change.
void mark_change(hm_renderext_t* rext, int32_t* level, int32_t cls);

// Stores a changed text (old copy freed); true when it differed.
bool store_text(char** slot, const char* value);
// Replaces an owned text by one already on the heap (the old one freed).
void replace_text(char** slot, char* fresh);
// A fresh heap copy of an owned text (null stays null).
char* dup_text(const char* text);

template <typename T>
bool store(T* slot, T value) {
    if (*slot == value) {
        return false;
    }
    *slot = value;
    return true;
}

// How a widget stores one attribute or chunk field: a float, an owned text, a 32-bit number,
// or a "4s1" value kept in its low 16 or 8 bits, or a one-byte "1u1" value.
// Angle: a float stored as the given value plus 90 (a configured angle counts from six
// o'clock, the stored one from three o'clock).
// Cfg: the "cfg" attribute, the number of the configuration chunk that gives the attributes
// behind it (never a chunk field).
enum class Kind : uint8_t { F32, Text, S32, S16, U8, Angle, Cfg };

// One attribute of a widget, the one description both its attribute table and its parse are
// made from: its index, name and format in the table, how and where (offset in the state) it is
// stored, and its change class.
struct Row {
    uint32_t index;
    const char* name;
    const char* format;
    Kind kind;
    int32_t cls;
    uint32_t offset;
};

// One field of a configuration chunk: its offset in the chunk, how it is stored, where.
struct ChunkField {
    uint32_t at;
    Kind kind;
    uint32_t offset;
};

inline constexpr uint32_t kNoLevel = 0xFFFFFFFFu;

// A widget's description for the shared parse and chunk application.
struct Layout {
    const char* name;
    const Row* rows;  // the "cfg" row among them, if the widget has chunks
    uint32_t row_count;
    uint32_t level_offset;              // offset of the change level in the state, or kNoLevel
    const ChunkField* chunk = nullptr;  // none for a widget without chunks
    uint32_t chunk_count = 0;
    uint32_t chunk_size = 0;
    bool count_equal = false;  // every value counts as a change, equal or not
    std::atomic<uint8_t>* flood = nullptr;
};

// The description of a widget whose attributes behind "cfg" come from chunks of chunk_size bytes.
template <size_t R, size_t C>
constexpr Layout chunked_layout(const char* name, const Row (&rows)[R], uint32_t level_offset,
                                const ChunkField (&chunk)[C], uint32_t chunk_size, bool count_equal,
                                std::atomic<uint8_t>* flood) {
    return Layout{.name = name,
                  .rows = rows,
                  .row_count = R,
                  .level_offset = level_offset,
                  .chunk = chunk,
                  .chunk_count = C,
                  .chunk_size = chunk_size,
                  .count_equal = count_equal,
                  .flood = flood};
}

inline constexpr hm_arg_desc_t kCommonArgs[] = {HM_REXT_COMMON_ARGS};
inline constexpr uint32_t kCommonArgCount = std::size(kCommonArgs);

// An attribute table of N rows: the common arguments, the rows, the end mark.
template <size_t N>
using ArgTable = std::array<hm_arg_desc_t, kCommonArgCount + N + 1>;

// The attribute table of the first N rows, in their order.
template <size_t N, size_t M>
constexpr ArgTable<N> arg_table_of(const Row (&rows)[M]) {
    static_assert(N <= M);
    ArgTable<N> t{};
    for (uint32_t i = 0; i < kCommonArgCount; ++i) {
        t[i] = kCommonArgs[i];
    }
    for (size_t i = 0; i < N; ++i) {
        t[kCommonArgCount + i] = hm_arg_desc_t{rows[i].index, rows[i].name, rows[i].format};
    }
    t[kCommonArgCount + N] = hm_arg_desc_t{0, nullptr, nullptr};
    return t;
}

// The attribute table of all rows.
template <size_t M>
constexpr ArgTable<M> arg_table(const Row (&rows)[M]) {
    return arg_table_of<M>(rows);
}

// Where the attribute table of rows is cut while the display runs from "display.bin": just
// behind the "cfg" row. Not a constant (and so no build) for rows without one.
template <size_t M>
constexpr uint32_t cut_behind_cfg(const Row (&rows)[M]) {
    for (size_t i = 0; i < M; ++i) {
        if (rows[i].kind == Kind::Cfg) {
            return static_cast<uint32_t>(kCommonArgCount + i + 1);
        }
    }
    throw "a widget cut behind its cfg row needs one";
}

// Applies one attribute value (its row's format); indices the widget does not know go to the
// engine's common parse.
void parse_row(const Layout& layout, uint32_t index, void* value, hm_renderext_t* rext);
// Frees the owned texts the layout names (rows and chunk fields).
void free_texts(const Layout& layout, void* state);
// Replaces each owned text of a copied state by a fresh heap copy.
void dup_texts(const Layout& layout, void* state);

// The copy of a state of size bytes over the destination's (whose texts go first): owned texts
// duplicated, the change level back to layout.
void copy_state(const Layout& layout, uint32_t size, hm_renderext_t* dst,
                const hm_renderext_t* src);

// Draws with the colour's own alpha in force when it is not opaque.
template <typename F>
int with_alpha(hm_rendermgr_t* rm, uint32_t colour, F draw) {
    const uint32_t a = colour >> 24;
    if (a == 255) {
        return draw();
    }
    rm->set_alpha(static_cast<uint8_t>(a));
    const int rc = draw();
    rm->set_alpha(255);
    return rc;
}

// Little-endian fields of one configuration chunk; reads outside the chunk give zero.
class ChunkReader {
  public:
    ChunkReader(const uint8_t* data, uint32_t size) : data_(data), size_(size) {}
    uint8_t u8(uint32_t off) const;
    uint16_t u16(uint32_t off) const;
    uint32_t u32(uint32_t off) const;
    int32_t i32(uint32_t off) const { return static_cast<int32_t>(u32(off)); }
    float f32(uint32_t off) const;
    // The text of the text-offset field at off: a heap copy, or null for 0 or an offset
    // outside the text block.
    char* text(uint32_t off) const;

  private:
    const uint8_t* data_;
    uint32_t size_;
};

// The chunk of "cfg" value v for a widget whose chunks have expected bytes: null when nothing
// is to be applied (v not positive, already applied, chunk missing or empty, or of the wrong
// size, which logs the widget's size message behind the site's flood guard).
const uint8_t* fetch_chunk(int32_t v, int32_t applied, uint32_t expected, const char* widget,
                           std::atomic<uint8_t>& flood);

// A font taken from the "font" pool for one drawing, released when it goes out of scope.
class Font {
  public:
    Font() = default;
    Font(const Font&) = delete;
    Font& operator=(const Font&) = delete;
    ~Font() { release(); }
    // False after logging the widget's font message.
    bool acquire(hm_rendermgr_t* rm, const hm_control_t* control, const char* widget,
                 const char* name, uint32_t size, uint32_t colour);
    void release();
    const hm_font_style_t* style() const { return &style_; }
    int height(hm_rendermgr_t* rm) const { return rm->font_line_height(style_.font); }
    // The text's width (and height); -1 when it cannot be measured.
    int width(hm_rendermgr_t* rm, const char* text, int length, int* height = nullptr) const;

  private:
    hm_font_style_t style_{};
    hm_resourcemgr_t* res_ = nullptr;
    hm_resource_ref_t* ref_ = nullptr;
};

// The render frame of a widget: the box R (inclusive) and the clip it meets.
struct Frame {
    hm_rect_t box{};
    int x = 0, y = 0, w = 0, h = 0;  // position and size of the box
    // False when nothing is to be drawn (alpha 0, rotated, or the box outside the clip).
    bool begin(hm_rendermgr_t* rm, const hm_control_t* control, const hm_renderext_t* rext);
};

// Draws under the clip of part (meeting the clip in force); false when nothing of it shows.
class PartClip {
  public:
    PartClip(hm_rendermgr_t* rm, const hm_rect_t& part) : rm_(rm) {
        on_ = hm_renderext_push_clip(rm, part, &saved_);
    }
    PartClip(const PartClip&) = delete;
    PartClip& operator=(const PartClip&) = delete;
    ~PartClip() {
        if (on_) {
            hm_renderext_pop_clip(rm_, &saved_);
        }
    }
    explicit operator bool() const { return on_; }

  private:
    hm_rendermgr_t* rm_;
    hm_clip_save_t saved_{};
    bool on_ = false;
};

inline hm_rect_t rect(int x1, int y1, int x2, int y2) {
    return hm_rect_t{static_cast<int16_t>(x1), static_cast<int16_t>(y1), static_cast<int16_t>(x2),
                     static_cast<int16_t>(y2)};
}

// Nine source and nine destination tiles of a nine-patch image of w x h with the stretch
// columns sx..sx+sw-1 and rows sy..sy+sh-1, for a target of tw x th.
struct NinePatch {
    hm_rect_t src[9], dst[9];
};
void gen_nine_patch_tiles(int w, int h, int sx, int sw, int sy, int sh, int tw, int th,
                          NinePatch* out);

// Loads "<application directory>/<file>" into *slot (kept there; a ".9.png" as a nine-patch)
// after the engine log line "<widget>: Loading image <path>"; *owner becomes the render manager
// that holds it. Null when the file cannot be read or decoded.
void* load_image(hm_rendermgr_t* rm, hm_application_t* app, const char* widget, const char* file,
                 void** slot, hm_rendermgr_t** owner);
// The tiles of a nine-patch image for a target of w x h; false when its size is unknown.
bool image_tiles(hm_rendermgr_t* rm, void* image, int w, int h, NinePatch* out);
// Blits the nine tiles of image with the drawing moved to (x, y).
void blit_tiles(hm_rendermgr_t* rm, void* image, const NinePatch& tiles, int x, int y);
// Closes the image of each slot through owner and empties the slots.
void close_images(hm_rendermgr_t* owner, void** slots, int count);

// The attribute table of a widget, cut after its "cfg" row while the display runs from
// "display.bin" (the attributes behind it come from the chunk) and restored at the engine's
// stop, so that a later start from the archive parses them again.
class ArgCut {
  public:
    constexpr ArgCut(hm_arg_desc_t* rows, uint32_t keep) : rows_(rows), keep_(keep) {}
    void apply(bool optimized);
    void restore();

  private:
    hm_arg_desc_t* rows_;
    uint32_t keep_;
    hm_arg_desc_t saved_{};
    bool cut_ = false;
};

// Fills the plug-in descriptor of a widget family or of the display application's own drawing
// plug-ins (version 5.0.0.0); 0.
int fill_plugin(hm_plugin_t* d, const char* name,
                int (*init)(hm_application_t*, const char*, void*),
                void (*fini)(hm_application_t*, void*));
// Registers the handler with the model manager; 0 or -1.
int register_handler(hm_application_t* app, const hm_renderext_handler_t* handler);

void noop_op(hm_rendermgr_t*, hm_control_t*, hm_renderext_t*);

}  // namespace widget
