/*
 * Table-driven attribute storage and shared drawing helpers for display widgets. A Layout lists
 * the attribute rows and the chunk fields of a widget by byte offset, so parse_row can write one
 * attribute, or a whole configuration chunk, into the untyped state behind rext->data. Writes that
 * alter a member raise the change counter and, where the layout has one, lower the state's level
 * to the most far-reaching class of change. Text members are heap strings owned by the state,
 * which is why storing, freeing and copying go through replace_text and dup_text. The drawing half
 * finds the visible frame, holds a font reference and stretches images as nine tiles; images are
 * closed through the render manager that opened them.
 */
#include "display/widgets/widget.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "display/bindata_hdl.h"
#include "frame/syslogx.h"
#include "hmi/hme_log.h"
#include "hmi/model/hm_model.h"
#include "hmi/model/hm_rect.h"
#include "hmi/model/hm_renderext_builtin.h"

namespace widget {

// Works out the new colour area from the previous one, with hysteresis on the way back to normal.
// With upper_value 80 and upper_hyst 5, a value of 80 enters kUpper, 75 still stays there and 74
// returns to kNormal. A limit whose flag is 0 is ignored, even if the previous area came from it.
int32_t update_color_area(int32_t area, float value, const ColorRange& r) {
    if (r.upper_limit != 0 && value >= r.upper_value) {
        return kUpper;
    }
    // Both thresholds are tested before either hysteresis band, so a value that drops straight
    // from the upper area to the lower limit changes area at once. If the limits overlap, the
    // upper one wins.
    if (r.lower_limit != 0 && value <= r.lower_value) {
        return kLower;
    }
    if (r.upper_limit != 0 && area == kUpper) {
        return value < r.upper_value - r.upper_hyst ? kNormal : kUpper;
    }
    if (r.lower_limit != 0 && area == kLower) {
        return value > r.lower_value + r.lower_hyst ? kNormal : kLower;
    }
    return kNormal;
}

uint32_t update_strlen(const char* text) {
    return text != nullptr ? static_cast<uint32_t>(strlen(text)) : 0;
}

// The level keeps the smallest class reported so far, so a minor change cannot hide a more
// far-reaching one that is still pending.
void mark_change(hm_renderext_t* rext, int32_t* level, int32_t cls) {
    ++rext->changes;
    if (cls < *level) {
        *level = cls;
    }
}

// Returns true if the stored text changed. Null and an empty string count as different values.
bool store_text(char** slot, const char* value) {
    if (*slot == nullptr && value == nullptr) {
        return false;
    }
    if (*slot != nullptr && value != nullptr && strcmp(*slot, value) == 0) {
        return false;
    }
    // The copy is made before replace_text frees the old string, so a value pointing into the old
    // text is still readable when it is duplicated.
    replace_text(slot, dup_text(value));
    return true;
}

// Takes ownership of fresh, which must come from the malloc family or be null because a later call
// passes it to free.
void replace_text(char** slot, char* fresh) {
    free(*slot);
    *slot = fresh;
}

char* dup_text(const char* text) {
    return text != nullptr ? strdup(text) : nullptr;
}

// Reads past the end give 0, and the wider readers are built on this one, so a truncated field
// gets zero bytes instead of touching foreign memory.
uint8_t ChunkReader::u8(uint32_t off) const {
    return off < size_ ? data_[off] : 0;
}

// Bytes are combined low byte first whatever the host order: 0x34 followed by 0x12 gives 0x1234.
uint16_t ChunkReader::u16(uint32_t off) const {
    return static_cast<uint16_t>(u8(off) | (u8(off + 1) << 8));
}

uint32_t ChunkReader::u32(uint32_t off) const {
    return static_cast<uint32_t>(u16(off)) | (static_cast<uint32_t>(u16(off + 2)) << 16);
}

float ChunkReader::f32(uint32_t off) const {
    const uint32_t bits = u32(off);
    float f;
    memcpy(&f, &bits, sizeof f);
    return f;
}

// The chunk stores a resource handle, not the characters; handle 0 means no text. The result ends
// up in a state slot through replace_text, so the state frees it.
char* ChunkReader::text(uint32_t off) const {
    const int32_t at = i32(off);
    return at != 0 ? bindata_hdl_getResource(at) : nullptr;
}

// Returns the chunk's bytes, or null both when there is nothing to do and when the chunk is
// unusable. v is the chunk handle plus one, so 0 or less means no chunk, and a v equal to the
// applied one is skipped.
const uint8_t* fetch_chunk(int32_t v, int32_t applied, uint32_t expected, const char* widget,
                           std::atomic<uint8_t>& flood) {
    if (v <= 0 || v == applied) {
        return nullptr;
    }
    const uint8_t* data = nullptr;
    const uint32_t size = bindata_hdl_getChunk(v - 1, &data);
    if (size == 0 || size == 0xFFFFFFFFu || static_cast<int32_t>(size) < 0 || data == nullptr) {
        return nullptr;
    }
    // The size must match exactly, since the field offsets hold for one chunk layout only. A
    // rejected chunk is not recorded as applied, so the same v is tried again on the next pass;
    // the flood gate keeps that from filling the log.
    if (size != expected) {
        if (syslogx_floodPass(flood)) {
            syslogx(kSizePriority, "%s: cfg(%d) size not matching! %d != %d", widget, v - 1,
                    static_cast<int>(size), static_cast<int>(expected));
        }
        return nullptr;
    }
    return data;
}

namespace {

// The offset is in bytes and T must be the real type of the member there; nothing checks this at
// run time.
template <typename T>
T* at(void* state, uint32_t offset) {
    return reinterpret_cast<T*>(static_cast<uint8_t*>(state) + offset);
}

// Stores a value given in its row's format; true when the member changed.
bool store_value(Kind kind, void* value, void* member) {
    switch (kind) {
        case Kind::F32: {
            float f;
            memcpy(&f, value, sizeof f);
            float* m = static_cast<float*>(member);
            // A NaN never equals itself: store it once, not on every pass.
            if (*m == f || (std::isnan(*m) && std::isnan(f))) {
                return false;
            }
            *m = f;
            return true;
        }
        // The offset of 90 degrees is added before comparing, because the member holds the shifted
        // angle: an input of 0 is stored as 90, and a second 0 then counts as unchanged.
        case Kind::Angle: {
            float f;
            memcpy(&f, value, sizeof f);
            f += 90.0f;
            return store_value(Kind::F32, &f, member);
        }
        // For text rows the value pointer is the string itself, not a pointer to a stored value,
        // and it may be null.
        case Kind::Text:
            return store_text(static_cast<char**>(member), static_cast<const char*>(value));
        case Kind::S32: {
            int32_t v;
            memcpy(&v, value, sizeof v);
            return store(static_cast<int32_t*>(member), v);
        }
        // The attribute arrives as 32 bits and is narrowed before the comparison, so 70000 is
        // stored as 4464 and compares equal the next time.
        case Kind::S16: {
            int32_t v;
            memcpy(&v, value, sizeof v);
            return store(static_cast<int16_t*>(member), static_cast<int16_t>(v));
        }
        // parse_row deals with these two kinds before it gets here.
        case Kind::U8:
        case Kind::Cfg:
            break;
    }
    return false;
}

// Tells whether an attribute row already covers a text slot that the chunk table also names.
// Without this check copy_state would duplicate such a slot twice and lose the first copy.
bool is_text(const Layout& l, uint32_t offset) {
    for (uint32_t i = 0; i < l.row_count; ++i) {
        if (l.rows[i].kind == Kind::Text && l.rows[i].offset == offset) {
            return true;
        }
    }
    return false;
}

// Applies chunk v to a state whose "cfg" member is at cfg_offset.
void apply_chunk(const Layout& l, uint32_t cfg_offset, int32_t v, hm_renderext_t* rext) {
    void* state = rext->data;
    int32_t* cfg = at<int32_t>(state, cfg_offset);
    const uint8_t* data = fetch_chunk(v, *cfg, l.chunk_size, l.name, *l.flood);
    if (data == nullptr) {
        return;
    }
    // Chunk fields are written without comparing them to the old values; a newly applied chunk
    // counts as a layout change as a whole.
    const ChunkReader chunk(data, l.chunk_size);
    for (uint32_t i = 0; i < l.chunk_count; ++i) {
        const ChunkField& f = l.chunk[i];
        switch (f.kind) {
            case Kind::F32:
                *at<float>(state, f.offset) = chunk.f32(f.at);
                break;
            case Kind::Angle:
                *at<float>(state, f.offset) = chunk.f32(f.at) + 90.0f;
                break;
            case Kind::Text:
                // The text an earlier chunk or attribute left goes first.
                replace_text(at<char*>(state, f.offset), chunk.text(f.at));
                break;
            case Kind::S32:
                *at<int32_t>(state, f.offset) = chunk.i32(f.at);
                break;
            case Kind::S16:
                *at<int16_t>(state, f.offset) = static_cast<int16_t>(chunk.u16(f.at));
                break;
            case Kind::U8:
                *at<uint8_t>(state, f.offset) = chunk.u8(f.at);
                break;
            case Kind::Cfg:
                break;
        }
    }
    *cfg = v;
    mark_change(rext, at<int32_t>(state, l.level_offset), kLayout);
}

}  // namespace

// Stores one attribute. Indexes below 12, indexes without a row and instances without state go to
// the common parser; otherwise the first matching row decides.
void parse_row(const Layout& l, uint32_t index, void* value, hm_renderext_t* rext) {
    for (uint32_t i = 0; index >= 12 && rext->data != nullptr && i < l.row_count; ++i) {
        const Row& r = l.rows[i];
        if (r.index != index) {
            continue;
        }
        if (r.kind == Kind::Cfg) {
            // Leaving the loop hands a null configuration value to the common parser, unlike the
            // null check below, which drops the attribute.
            if (value == nullptr) {
                break;
            }
            int32_t v;
            memcpy(&v, value, sizeof v);
            apply_chunk(l, r.offset, v, rext);
            return;
        }
        // Null is a real value for text, where it clears the member; other kinds would have to
        // read through the pointer.
        if (value == nullptr && r.kind != Kind::Text) {
            return;
        }
        void* member = at<uint8_t>(rext->data, r.offset);
        bool changed;
        if (r.kind == Kind::U8) {
            // "1u1" rows carry one byte, "4s1" rows stored narrow keep the low byte.
            changed = store(static_cast<uint8_t*>(member), *static_cast<const uint8_t*>(value));
        } else {
            changed = store_value(r.kind, value, member);
        }
        // With count_equal set, a repeated equal value still raises the change counter, but the
        // level below moves only on a real change.
        if (changed || l.count_equal) {
            ++rext->changes;
        }
        if (changed && l.level_offset != kNoLevel) {
            int32_t* level = at<int32_t>(rext->data, l.level_offset);
            *level = std::min(*level, r.cls);
        }
        return;
    }
    hm_renderext_common_parse(index, value, rext);
}

void free_texts(const Layout& l, void* state) {
    for (uint32_t i = 0; state != nullptr && i < l.row_count; ++i) {
        if (l.rows[i].kind == Kind::Text) {
            replace_text(at<char*>(state, l.rows[i].offset), nullptr);
        }
    }
    // Texts that can be set by a chunk alone have no row, so they need this second pass.
    for (uint32_t i = 0; state != nullptr && i < l.chunk_count; ++i) {
        if (l.chunk[i].kind == Kind::Text && !is_text(l, l.chunk[i].offset)) {
            replace_text(at<char*>(state, l.chunk[i].offset), nullptr);
        }
    }
}

// Replaces the text pointers of a bytewise copied state with copies of its own. It covers the row
// texts; copy_state adds those named only by the chunk table.
void dup_texts(const Layout& l, void* state) {
    for (uint32_t i = 0; state != nullptr && i < l.row_count; ++i) {
        if (l.rows[i].kind == Kind::Text) {
            char** slot = at<char*>(state, l.rows[i].offset);
            *slot = dup_text(*slot);
        }
    }
}

void copy_state(const Layout& l, uint32_t size, hm_renderext_t* dst, const hm_renderext_t* src) {
    // With a shared state, freeing the destination's texts would also destroy the source's.
    if (dst->data == nullptr || src->data == nullptr || dst->data == src->data) {
        return;
    }
    // The order matters: the old texts are freed while their pointers still exist, then memcpy
    // brings in pointers that belong to the source, and these are duplicated before either state
    // can free them. Other pointer members are copied as they stand, so a caller with such a
    // member must look after it.
    free_texts(l, dst->data);
    memcpy(dst->data, src->data, size);
    dup_texts(l, dst->data);
    for (uint32_t i = 0; i < l.chunk_count; ++i) {
        if (l.chunk[i].kind == Kind::Text && !is_text(l, l.chunk[i].offset)) {
            char** slot = at<char*>(dst->data, l.chunk[i].offset);
            *slot = dup_text(*slot);
        }
    }
    // The copy may differ in any member, so it starts with a full layout pending.
    if (l.level_offset != kNoLevel) {
        *at<int32_t>(dst->data, l.level_offset) = kLayout;
    }
}

bool Font::acquire(hm_rendermgr_t* rm, const hm_control_t* control, const char* widget,
                   const char* name, uint32_t size, uint32_t colour) {
    // Drops the reference from an earlier call first, so an instance holds at most one and can be
    // acquired again with another name or size.
    release();
    style_ = hm_font_style_t{};
    style_.antialias = 1;
    style_.size = size;
    style_.color = colour;
    const char* file = name != nullptr && name[0] != '\0' ? name : kDefaultFont;
    hm_application_t* app = control != nullptr ? control->application : nullptr;
    res_ = app != nullptr && app->managers != nullptr ? app->managers->resource : nullptr;
    hm_resource_args_t args;
    // The lookup receives the style by pointer, so size, colour and antialiasing have to be filled
    // in before get_ref.
    args.font = &style_;
    args.render = rm;
    ref_ = res_ != nullptr ? res_->get_ref("font", file, &args) : nullptr;
    if (ref_ == nullptr) {
        hme_app_log(app, 0, "%s: Couldn't get font reference %s", widget, file);
        return false;
    }
    // The resource data is a pointer to the font pointer, hence the two null checks. On failure
    // the reference is given back, so a false result leaves nothing to release.
    auto* font = static_cast<void**>(res_->get_data(ref_));
    if (font == nullptr || *font == nullptr) {
        release();
        hme_app_log(app, 0, "%s: Invalid argument, unable to find font", widget);
        return false;
    }
    style_.font = *font;
    return true;
}

void Font::release() {
    if (ref_ != nullptr && res_ != nullptr) {
        res_->release_ref(ref_);
    }
    ref_ = nullptr;
    style_.font = nullptr;
}

// Returns the text width, or -1 if measuring fails, in which case height is left untouched. A
// length of 0 skips the measurement and gives width and height 0.
int Font::width(hm_rendermgr_t* rm, const char* text, int length, int* height) const {
    int16_t ext[2] = {0, 0};  // no width limit
    if (length > 0 && rm->extent_text(text, length, &style_, ext) <= 0) {
        return -1;
    }
    if (height != nullptr) {
        *height = ext[1];
    }
    return ext[0];
}

// Returns false when there is nothing to draw: no visible alpha, a rotated element, or a box
// outside the clip. The position and size fields are filled in before the clip test.
bool Frame::begin(hm_rendermgr_t* rm, const hm_control_t* control, const hm_renderext_t* rext) {
    if (rm == nullptr || control == nullptr || rext->alpha == 0 || rext->rotation != 0.0f) {
        return false;
    }
    box = hm_renderext_area(rext, control);
    x = box.x1;
    y = box.y1;
    // Rectangle corners are inclusive, so x1 = 10 and x2 = 19 give a width of 10.
    w = box.x2 - box.x1 + 1;
    h = box.y2 - box.y1 + 1;
    hm_rect_t meet{};
    hm_rect_t clip{};
    if (rm->get_clip(&clip) != 0) {
        // No clip in force: the whole area of the control's layer.
        const hm_layer_t* l = control->layer;
        if (l == nullptr) {
            return false;
        }
        const hm_rect_t area{0, 0, static_cast<int16_t>(l->width - 1),
                             static_cast<int16_t>(l->height - 1)};
        return hm_rect_clip(&box, &area, &meet) != 0;
    }
    return hm_rect_clip(&box, &clip, &meet) != 0;  // both relative to the translation
}

// Cuts a w by h image into nine tiles and places them in a tw by th target. Corners keep their
// size and the middle column and row stretch. For w = 30, sx = 10, sw = 10 and tw = 100, the
// source columns 0-9, 10-19 and 20-29 land on 0-9, 10-89 and 90-99.
void gen_nine_patch_tiles(int w, int h, int sx, int sw, int sy, int sh, int tw, int th,
                          NinePatch* out) {
    const int sxs[4] = {0, sx, sx + sw, w};
    const int sys[4] = {0, sy, sy + sh, h};
    for (int i = 0; i < 9; ++i) {
        const int r = i / 3, c = i % 3;
        const int x1 = sxs[c], x2 = sxs[c + 1] - 1, y1 = sys[r], y2 = sys[r + 1] - 1;
        out->src[i] = rect(x1, y1, x2, y2);
        // The left edge is anchored to 0 and the right column to tw by its distance from the
        // image's right edge; the middle spans what is left between them.
        const int dx1 = c == 0 ? x1 : c == 1 ? x1 : tw + (x1 - w);
        const int dx2 = c == 0 ? x2 : c == 1 ? tw + (x2 - w) : tw - 1;
        const int dy1 = r == 0 ? y1 : r == 1 ? y1 : th + (y1 - h);
        const int dy2 = r == 0 ? y2 : r == 1 ? th + (y2 - h) : th - 1;
        out->dst[i] = rect(dx1, dy1, dx2, dy2);
    }
}

void* load_image(hm_rendermgr_t* rm, hm_application_t* app, const char* widget, const char* file,
                 void** slot, hm_rendermgr_t** owner) {
    // The slot acts as a cache: a loaded image is returned without reading the file again, while a
    // failed load leaves it null, so the next call tries again.
    if (*slot != nullptr) {
        return *slot;
    }
    const std::string path =
        std::string(app != nullptr && app->directory ? app->directory : ".") + "/" + file;
    hme_app_log(app, 2, "%s: Loading image %s", widget, path.c_str());
    hm_resourcemgr_t* res = app != nullptr && app->managers ? app->managers->resource : nullptr;
    size_t size = 0;
    uint8_t* data = res != nullptr ? res->get_file_in_memory(path.c_str(), &size) : nullptr;
    if (data == nullptr) {
        return nullptr;
    }
    *owner = rm;
    *slot = hm_is_nine_patch_name(path.c_str()) ? rm->image_open_ninepatch(data, size)
                                                : rm->image_open(data, size);
    free(data);
    return *slot;
}

bool image_tiles(hm_rendermgr_t* rm, void* image, int w, int h, NinePatch* out) {
    int iw = 0, ih = 0;
    int32_t g[4] = {0, 0, 0, 0};
    if (rm->image_size(image, &iw, &ih) != 0) {
        return false;
    }
    // The four values are the start and length of the stretching band, first across and then down.
    rm->image_ninepatch(image, g);
    gen_nine_patch_tiles(iw, ih, g[0], g[1], g[2], g[3], w, h, out);
    return true;
}

void blit_tiles(hm_rendermgr_t* rm, void* image, const NinePatch& t, int x, int y) {
    int tx = 0, ty = 0;
    rm->get_translation(&tx, &ty);
    // The tiles are relative to the image's corner, so x and y are added to the current
    // translation, which is put back after the loop.
    rm->set_translation(tx + x, ty + y);
    for (int i = 0; i < 9; ++i) {
        const hm_rect_t& s = t.src[i];
        const hm_rect_t& d = t.dst[i];
        // Empty or inverted tiles are skipped. In the example of a 30 wide image with 10 wide
        // borders, a target width of 15 gives the middle column 10 to 4, which has nothing to
        // draw.
        if (s.x2 >= s.x1 && s.y2 >= s.y1 && d.x2 >= d.x1 && d.y2 >= d.y1) {
            rm->image_blit(image, s.x1, s.y1, s.x2 - s.x1 + 1, s.y2 - s.y1 + 1,
                           static_cast<float>(d.x1), static_cast<float>(d.y1), d.x2 - d.x1 + 1,
                           d.y2 - d.y1 + 1);
        }
    }
    rm->set_translation(tx, ty);
}

void close_images(hm_rendermgr_t* owner, void** slots, int count) {
    for (int i = 0; i < count; ++i) {
        if (slots[i] != nullptr && owner != nullptr) {
            owner->image_close(slots[i]);
        }
        // A cleared slot makes load_image read the file again instead of returning a closed image.
        slots[i] = nullptr;
    }
}

void ArgCut::apply(bool optimized) {
    // Restoring first means that a second apply saves the real row; otherwise it would save the
    // blank one and the original would be lost.
    restore();
    if (optimized) {
        saved_ = rows_[keep_];
        rows_[keep_] = hm_arg_desc_t{0, nullptr, nullptr};
        cut_ = true;
    }
}

// The flag makes repeated calls harmless and keeps an unset saved_ from overwriting a row.
void ArgCut::restore() {
    if (cut_) {
        rows_[keep_] = saved_;
        cut_ = false;
    }
}

int fill_plugin(hm_plugin_t* d, const char* name,
                int (*init)(hm_application_t*, const char*, void*),
                void (*fini)(hm_application_t*, void*)) {
    if (d == nullptr) {
        return -1;
    }
    hm_plugin_describe(d, name, nullptr, init, fini);
    // A name still null after the description is filled in is reported as failure.
    return d->name != nullptr ? 0 : -1;
}

// Returns 0 on success and -1 if there is no model manager or it refuses the handler; other
// results of rext_add are not passed on.
int register_handler(hm_application_t* app, const hm_renderext_handler_t* h) {
    hm_modelmgr_t* mm = app != nullptr && app->managers != nullptr ? app->managers->model : nullptr;
    if (mm == nullptr) {
        return -1;
    }
    return mm->rext_add(const_cast<hm_renderext_handler_t*>(h)) < 0 ? -1 : 0;
}

void noop_op(hm_rendermgr_t*, hm_control_t*, hm_renderext_t*) {}

}  // namespace widget
