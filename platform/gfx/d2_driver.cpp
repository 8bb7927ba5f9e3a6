// The graphics driver in software: device, contexts and the recording of drawing calls. Drawing
// calls are recorded with a copy of the state they depend on; executing a render buffer hands its
// address to the simulated core, which runs the recorded commands (the executor) into the target
// memory and raises the display-list interrupt.
#include <algorithm>
#include <initializer_list>
#include <new>
#include <vector>

#include "platform/gfx/d2_driver_coverage_internal.h"
#include "platform/gfx/d2_driver_exec_internal.h"
#include "platform/gfx/d2_driver_internal.h"
#include "platform/gfx/dave2d.h"
#include "platform/gfx/gfx_core.h"

using namespace d2detail;

namespace {

// Stores the code and also returns it, so a caller can leave with one statement. The device must
// not be null here, which is why the callers test for that first and return D2_INVALIDDEVICE
// directly.
d2_s32 fail(d2_device* dev, d2_s32 code) {
    dev->error = code;
    return code;
}

// Success overwrites an earlier error, so d2_geterror tells how the last reporting call ended, not
// whether something failed before it.
d2_s32 ok(d2_device* dev) {
    dev->error = D2_OK;
    return D2_OK;
}

// ---------------------------------------------------------------------------------------------
// Recording

d2_s32 record(d2_device* dev, Command&& c) {
    if (dev == nullptr) {
        return D2_INVALIDDEVICE;
    }
    // There is a recording buffer only between d2_inithw and d2_deinithw.
    if (dev->recording == nullptr) {
        return fail(dev, D2_NOTINITIALISED);
    }
    if (dev->target.address == nullptr) {
        return fail(dev, D2_NOFRAMEBUFFER);
    }
    try {
        // Made in its place in the list, with the state it is drawn in: a page records hundreds
        // of commands in every frame, each holding the whole context.
        Command& made = dev->recording->commands.emplace_back();
        made.op = c.op;
        // The whole drawing state is copied into the command, so later changes to the context,
        // target, clip or blit source affect only commands recorded after them. The pixel memory
        // behind the images is not copied.
        made.ctx = *dev->ctx;
        made.target = dev->target;
        made.clip = dev->clip;
        made.blit = dev->blit;
        made.flags = c.flags;
        made.a = c.a;
        made.pts = std::move(c.pts);
    } catch (const std::bad_alloc&) {
        return fail(dev, D2_NOMEMORY);
    }
    return ok(dev);
}

// Builds a command with only its operation, operands and flags. The state members stay empty
// because record fills them from the device. The meaning of each operand depends on the operation,
// so the order given here must match what the executor reads.
Command make(Op op, std::initializer_list<double> a, d2_u32 flags = 0) {
    Command c{op, {}, {}, {}, {}, flags, a, {}};
    return c;
}

// Runs an edit on the selected context. Setters that check an argument do so only for a non-null
// device and let a null one fall through to here, so it is reported as D2_INVALIDDEVICE in one
// place.
template <typename F>
d2_s32 withContext(d2_device* dev, F f) {
    if (dev == nullptr) {
        return D2_INVALIDDEVICE;
    }
    f(*dev->ctx);
    return ok(dev);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Device

d2_device* d2_opendevice(d2_u32) {
    // The nothrow form gives the caller a null pointer when memory runs out instead of an
    // exception. The device cannot record until d2_inithw has succeeded.
    return new (std::nothrow) d2_device();
}

d2_s32 d2_closedevice(d2_device* dev) {
    if (dev == nullptr) {
        return D2_INVALIDDEVICE;
    }
    // Must come before the delete: the lists registered with the core hold pointers to the render
    // buffers of this device.
    d2_deinithw(dev);
    delete dev;
    return D2_OK;
}

d2_s32 d2_inithw(d2_device* dev, d2_u32) {
    if (dev == nullptr) {
        return D2_INVALIDDEVICE;
    }
    // A non-null l1 marks the device as initialised, so a second call without d2_deinithw between
    // them is refused.
    if (dev->l1 != nullptr) {
        return fail(dev, D2_HWINUSE);
    }
    dev->l1 = d1_opendevice(0);
    if (dev->l1 == nullptr) {
        return fail(dev, D2_NOTINITIALISED);
    }
    for (d2_renderbuffer& rb : dev->buffers) {
        rb.dev = dev;
        rb.commands.clear();
        // Registers the buffer with the core as the argument of runBuffer. The address returned
        // stands for this list later, when d2_executerenderbuffer writes it to the start register.
        // Zero means that registration failed.
        rb.address = gfxCoreAddList(runBuffer, &rb);
        if (rb.address == 0) {
            // Undoes the buffers registered so far. It has to run before fail, because d2_deinithw
            // ends with ok and would otherwise replace the error with D2_OK.
            d2_deinithw(dev);
            return fail(dev, D2_NOMEMORY);
        }
    }
    // Drawing can start at once in buffer 0, without a call to d2_selectrenderbuffer.
    dev->recording = &dev->buffers[0];
    return ok(dev);
}

d2_s32 d2_deinithw(d2_device* dev) {
    if (dev == nullptr) {
        return D2_INVALIDDEVICE;
    }
    // Copes with a device that was never or only partly initialised: buffers with address 0 are
    // skipped, and each address is zeroed once removed, so a repeated call does not remove a list
    // twice.
    for (d2_renderbuffer& rb : dev->buffers) {
        if (rb.address != 0) {
            gfxCoreRemoveList(rb.address);
            rb.address = 0;
        }
        rb.commands.clear();
    }
    dev->recording = nullptr;
    freeCoverage(dev);
    if (dev->l1 != nullptr) {
        d1_closedevice(dev->l1);
        dev->l1 = nullptr;
    }
    return ok(dev);
}

d1_device* d2_level1interface(d2_device* dev) {
    return dev == nullptr ? nullptr : dev->l1;
}

d2_s32 d2_geterror(d2_device* dev) {
    // Reading the error does not reset it; only a later call that ends in ok or fail changes it.
    return dev == nullptr ? D2_INVALIDDEVICE : dev->error;
}

const char* d2_geterrorstring(d2_device* dev) {
    // A null device is already turned into D2_INVALIDDEVICE by d2_geterror, so it needs no test
    // here. The strings are literals and must not be freed.
    switch (d2_geterror(dev)) {
        case D2_OK:
            return "no error";
        case D2_INVALIDDEVICE:
            return "invalid device";
        case D2_INVALIDCONTEXT:
            return "invalid context";
        case D2_INVALIDBUFFER:
            return "invalid render buffer";
        case D2_INVALIDENUM:
            return "invalid mode or enumeration value";
        case D2_VALUETOOBIG:
            return "value out of range";
        case D2_NOMEMORY:
            return "out of memory";
        case D2_NOFRAMEBUFFER:
            return "no framebuffer set";
        case D2_HWINUSE:
            return "hardware already initialised";
        case D2_NOTINITIALISED:
            return "hardware not initialised";
        case D2_INVALIDINDEX:
            return "invalid index";
        default:
            return "unknown error";
    }
}

d2_s32 d2_framebuffer(d2_device* dev, void* address, d2_s32 pitch, d2_u32 width, d2_u32 height,
                      d2_u32 mode) {
    if (dev == nullptr) {
        return D2_INVALIDDEVICE;
    }
    // A target is limited to these two modes, while source images checked by image may use a wider
    // range.
    if (mode != d2_mode_argb8888 && mode != d2_mode_rgb565) {
        return fail(dev, D2_INVALIDENUM);
    }
    // Pitch is compared with the width, so it counts pixels, not bytes. The separate upper limit
    // on width also catches values that turn negative in the cast: 0xFFFFFFFF becomes -1 and
    // passes the pitch test, but is stopped by the 4096 limit.
    if (address == nullptr || width == 0 || height == 0 || pitch < static_cast<d2_s32>(width) ||
        width > 4096 || height > 4096 || pitch > 4096) {
        return fail(dev, D2_VALUETOOBIG);
    }
    dev->target = Target{address, pitch, width, height, mode};
    // Clip corners are inclusive, so a target of 480 by 272 gets 0, 0, 479, 271. Setting a
    // framebuffer discards the former clip, so d2_cliprect has to be called after it.
    dev->clip = Clip{0, 0, static_cast<int>(width) - 1, static_cast<int>(height) - 1};
    return ok(dev);
}

d2_s32 d2_cliprect(d2_device* dev, d2_point x1, d2_point y1, d2_point x2, d2_point y2) {
    if (dev == nullptr) {
        return D2_INVALIDDEVICE;
    }
    // The rectangle is cut to the target, not to the clip set before, so a clip can also be
    // widened again. Its corners are whole inclusive pixels and do not go through px: on a target
    // 480 wide, an x2 of 600 becomes 479.
    const int w = static_cast<int>(dev->target.width), h = static_cast<int>(dev->target.height);
    dev->clip = Clip{std::max(0, x1), std::max(0, y1), std::min(w - 1, static_cast<int>(x2)),
                     std::min(h - 1, static_cast<int>(y2))};
    return ok(dev);
}

// ---------------------------------------------------------------------------------------------
// Contexts

d2_context* d2_newcontext(d2_device* dev) {
    if (dev == nullptr) {
        return nullptr;
    }
    // The new context holds default state and is not selected. The caller releases it with
    // d2_freecontext.
    return new (std::nothrow) d2_context();
}

d2_s32 d2_freecontext(d2_device* dev, d2_context* ctx) {
    if (dev == nullptr) {
        return D2_INVALIDDEVICE;
    }
    // The base context is part of the device itself and must never be deleted on its own.
    if (ctx == nullptr || ctx == &dev->base) {
        return fail(dev, D2_INVALIDCONTEXT);
    }
    // Falls back to the base context so that the device is not left pointing at freed memory.
    // Commands already recorded are not affected, since they carry their own copy.
    if (dev->ctx == ctx) {
        dev->ctx = &dev->base;
    }
    delete ctx;
    return ok(dev);
}

d2_s32 d2_selectcontext(d2_device* dev, d2_context* ctx) {
    if (dev == nullptr) {
        return D2_INVALIDDEVICE;
    }
    if (ctx == nullptr) {
        return fail(dev, D2_INVALIDCONTEXT);
    }
    // Only the pointer is kept, so the setters change this very context, and its values are still
    // there when it is selected again.
    dev->ctx = ctx;
    return ok(dev);
}

d2_context* d2_getcontext(d2_device* dev) {
    return dev == nullptr ? nullptr : dev->ctx;
}

d2_s32 d2_solidcontext(d2_device* dev, d2_context* ctx) {
    if (dev == nullptr) {
        return D2_INVALIDDEVICE;
    }
    return ctx == nullptr ? fail(dev, D2_INVALIDCONTEXT) : ok(dev);
}

d2_s32 d2_outlinecontext(d2_device* dev, d2_context* ctx) {
    return d2_solidcontext(dev, ctx);
}

namespace {
// Tests by range: a factor numbered above d2_bm_one_minus_alpha is rejected until this bound is
// raised.
bool blendFactor(d2_u32 f) {
    return f <= d2_bm_one_minus_alpha;
}
}  // namespace

d2_s32 d2_setalphablendmode(d2_device* dev, d2_u32 src, d2_u32 dst) {
    // Both factors are checked before either is stored, so a refused call leaves the old pair
    // whole. This pair is kept apart from the one set by d2_setblendmode.
    if (dev != nullptr && (!blendFactor(src) || !blendFactor(dst))) {
        return fail(dev, D2_INVALIDENUM);
    }
    return withContext(dev, [&](d2_context& c) {
        c.alphaSrc = src;
        c.alphaDst = dst;
    });
}

d2_s32 d2_setblendmode(d2_device* dev, d2_u32 src, d2_u32 dst) {
    if (dev != nullptr && (!blendFactor(src) || !blendFactor(dst))) {
        return fail(dev, D2_INVALIDENUM);
    }
    return withContext(dev, [&](d2_context& c) {
        c.blendSrc = src;
        c.blendDst = dst;
    });
}

d2_s32 d2_setalphamode(d2_device* dev, d2_u32 mode) {
    return withContext(dev, [&](d2_context& c) { c.alphaMode = mode; });
}

d2_s32 d2_setalpha(d2_device* dev, d2_alpha alpha) {
    return withContext(dev, [&](d2_context& c) { c.alpha = alpha; });
}

d2_s32 d2_setcolor(d2_device* dev, d2_s32 index, d2_color color) {
    if (dev != nullptr && (index < 0 || index > 1)) {
        return fail(dev, D2_INVALIDINDEX);
    }
    return withContext(dev, [&](d2_context& c) {
        if (index == 0) {
            c.color = color;
        }
    });
}

d2_s32 d2_setfillmode(d2_device* dev, d2_u32 mode) {
    if (dev != nullptr && mode != d2_fm_color && mode != d2_fm_texture) {
        return fail(dev, D2_INVALIDENUM);
    }
    return withContext(dev, [&](d2_context& c) { c.fillMode = mode; });
}

d2_s32 d2_selectrendermode(d2_device* dev, d2_u32 mode) {
    if (dev != nullptr && mode != d2_rm_solid && mode != d2_rm_outline) {
        return fail(dev, D2_INVALIDENUM);
    }
    return withContext(dev, [&](d2_context& c) { c.renderMode = mode; });
}

d2_s32 d2_setantialiasing(d2_device* dev, d2_s32 enable) {
    return withContext(dev, [&](d2_context& c) { c.antialias = enable != 0; });
}

d2_s32 d2_outlinewidth(d2_device* dev, d2_width width) {
    // A negative width is stored as 0 rather than reported as an error.
    return withContext(dev, [&](d2_context& c) { c.outline = std::max(0, width); });
}

// ---------------------------------------------------------------------------------------------
// Primitives

d2_s32 d2_clear(d2_device* dev, d2_color color) {
    // The colour travels in the flags member, since a clear has no operands.
    return record(dev, make(Op::Clear, {}, color));
}

d2_s32 d2_renderbox(d2_device* dev, d2_point x, d2_point y, d2_width w, d2_width h) {
    return record(dev, make(Op::Box, {px(x), px(y), px(w), px(h)}));
}

d2_s32 d2_renderline(d2_device* dev, d2_point x1, d2_point y1, d2_point x2, d2_point y2, d2_width w,
                     d2_u32 flags) {
    Command c = make(Op::Line, {px(w)}, flags);
    // The width is the first operand and the ends are in pts, the same layout as a polyline of two
    // points. The coverage code relies on this to treat both operations alike.
    c.pts = {px(x1), px(y1), px(x2), px(y2)};
    return record(dev, std::move(c));
}

d2_s32 d2_renderpolyline(d2_device* dev, const d2_point* points, d2_u32 count, d2_width w,
                         d2_u32 flags) {
    // A polyline needs at least two points. The count is in points, each taking two values of the
    // array.
    if (dev != nullptr && (points == nullptr || count < 2)) {
        return fail(dev, D2_VALUETOOBIG);
    }
    Command c = make(Op::Polyline, {px(w)}, flags);
    if (dev != nullptr) {
        // Three points read points[0] to points[5]. The values are converted and copied now, so
        // the caller's array may be reused after the call.
        for (d2_u32 i = 0; i < 2 * count; ++i) {
            c.pts.push_back(px(points[i]));
        }
    }
    return record(dev, std::move(c));
}

namespace {

// Turns lists, fans and strips into one form, six coordinates per triangle, so a single operation
// serves all three. Here n counts triangles, not vertices: without indices a list reads 3 * n
// points, a fan or strip n + 2.
d2_s32 triangles(d2_device* dev, const d2_point* pts, d2_u32 n, const d2_u32* indices, int kind) {
    if (dev == nullptr) {
        return D2_INVALIDDEVICE;
    }
    if (pts == nullptr) {
        return fail(dev, D2_VALUETOOBIG);
    }
    Command c = make(Op::Triangles, {});
    auto vertex = [&](d2_u32 i) {
        // With indices, i selects an entry of the index array and that entry selects the vertex.
        // Vertex 3 then lies at pts[6] and pts[7].
        const d2_u32 k = indices != nullptr ? indices[i] : i;
        c.pts.push_back(px(pts[2 * k]));
        c.pts.push_back(px(pts[2 * k + 1]));
    };
    for (d2_u32 t = 0; t < n; ++t) {
        // For the second triangle, t = 1, a list takes vertices 3, 4, 5, a fan 0, 2, 3 and a strip
        // 1, 2, 3.
        if (kind == 0) {  // list
            vertex(3 * t);
            vertex(3 * t + 1);
            vertex(3 * t + 2);
        } else if (kind == 1) {  // fan
            vertex(0);
            vertex(t + 1);
            vertex(t + 2);
        } else {  // strip
            vertex(t);
            vertex(t + 1);
            vertex(t + 2);
        }
    }
    return record(dev, std::move(c));
}

}  // namespace

d2_s32 d2_rendertrilist(d2_device* dev, const d2_point* vertices, const d2_u32* indices, d2_u32 n) {
    return triangles(dev, vertices, n, indices, 0);
}

d2_s32 d2_rendertrifan(d2_device* dev, const d2_point* points, const d2_u32*, d2_u32 n) {
    // The index argument is ignored for fans, as it is for strips: the points are taken in array
    // order.
    return triangles(dev, points, n, nullptr, 1);
}

d2_s32 d2_rendertristrip(d2_device* dev, const d2_point* points, const d2_u32*, d2_u32 n) {
    return triangles(dev, points, n, nullptr, 2);
}

d2_s32 d2_rendercircle(d2_device* dev, d2_point x, d2_point y, d2_width r, d2_width w) {
    return record(dev, make(Op::Circle, {px(x), px(y), px(r), px(w)}));
}

d2_s32 d2_renderwedge(d2_device* dev, d2_point x, d2_point y, d2_width r, d2_width w, d2_s32 nx1,
                      d2_s32 ny1, d2_s32 nx2, d2_s32 ny2, d2_u32 flags) {
    // The first four operands are those of a circle. The two normals follow, converted with fx16
    // instead of px.
    return record(
        dev, make(Op::Wedge,
                  {px(x), px(y), px(r), px(w), fx16(nx1), fx16(ny1), fx16(nx2), fx16(ny2)}, flags));
}

d2_s32 d2_renderquad(d2_device* dev, d2_point x1, d2_point y1, d2_point x2, d2_point y2,
                     d2_point x3, d2_point y3, d2_point x4, d2_point y4, d2_u32 flags) {
    Command c = make(Op::Quad, {}, flags);
    c.pts = {px(x1), px(y1), px(x2), px(y2), px(x3), px(y3), px(x4), px(y4)};
    return record(dev, std::move(c));
}

// ---------------------------------------------------------------------------------------------
// Blits and textures

namespace {

d2_s32 image(d2_device* dev, Image* out, const void* pixels, d2_s32 pitch, d2_s32 width,
             d2_s32 height, d2_u32 mode) {
    if (dev == nullptr) {
        return D2_INVALIDDEVICE;
    }
    // The test of the device comes before any use of out, because callers pass a null out along
    // with a null device. When a check fails, the image set earlier stays in place.
    if (mode > d2_mode_argb8888_premultiplied) {
        return fail(dev, D2_INVALIDENUM);
    }
    // Only the pointer is taken, so the pixels must stay valid until the commands that use them
    // have run.
    if (pixels == nullptr || width <= 0 || height <= 0 || pitch < width || width > 4096 ||
        height > 4096) {
        return fail(dev, D2_VALUETOOBIG);
    }
    *out = Image{pixels, pitch, width, height, mode};
    return ok(dev);
}

}  // namespace

d2_s32 d2_setblitsrc(d2_device* dev, const void* pixels, d2_s32 pitch, d2_s32 width, d2_s32 height,
                     d2_u32 mode) {
    // The blit source belongs to the device, so selecting another context does not change it.
    return image(dev, dev == nullptr ? nullptr : &dev->blit, pixels, pitch, width, height, mode);
}

d2_s32 d2_blitcopy(d2_device* dev, d2_s32 srcwidth, d2_s32 srcheight, d2_s32 srcx, d2_s32 srcy,
                   d2_width dstwidth, d2_width dstheight, d2_point dstx, d2_point dsty,
                   d2_u32 flags) {
    if (dev == nullptr) {
        return D2_INVALIDDEVICE;
    }
    if (dev->blit.pixels == nullptr) {
        return fail(dev, D2_NOTINITIALISED);
    }
    // The source rectangle must lie wholly inside the image. In an image 100 wide, srcx 90 with a
    // width of 10 is accepted, and a width of 11 is refused.
    if (srcx < 0 || srcy < 0 || srcwidth <= 0 || srcheight <= 0 ||
        srcx + srcwidth > dev->blit.width || srcy + srcheight > dev->blit.height) {
        return fail(dev, D2_VALUETOOBIG);
    }
    // Source values are whole pixels and are stored unchanged; only the destination size and
    // position go through px.
    return record(dev, make(Op::Blit,
                            {double(srcwidth), double(srcheight), double(srcx), double(srcy),
                             px(dstwidth), px(dstheight), px(dstx), px(dsty)},
                            flags));
}

d2_s32 d2_settexture(d2_device* dev, const void* pixels, d2_s32 pitch, d2_s32 width, d2_s32 height,
                     d2_u32 mode) {
    // Unlike the blit source, the texture is stored in the selected context and changes with it.
    return image(dev, dev == nullptr ? nullptr : &dev->ctx->texture, pixels, pitch, width, height,
                 mode);
}

d2_s32 d2_settexturemode(d2_device* dev, d2_u32 mode) {
    return withContext(dev, [&](d2_context& c) { c.textureMode = mode; });
}

d2_s32 d2_settextureoperation(d2_device* dev, d2_u32, d2_u32, d2_u32, d2_u32) {
    return withContext(dev, [](d2_context&) {});
}

d2_s32 d2_settexturemapping(d2_device* dev, d2_point x, d2_point y, d2_s32 u0, d2_s32 v0,
                            d2_s32 dxu, d2_s32 dyu, d2_s32 dxv, d2_s32 dyv) {
    return withContext(dev, [&](d2_context& c) {
        // The anchor point is converted with px like other coordinates, while the texture position
        // and its steps use fx16.
        c.tx = px(x);
        c.ty = px(y);
        c.tu0 = fx16(u0);
        c.tv0 = fx16(v0);
        c.tdxu = fx16(dxu);
        c.tdyu = fx16(dyu);
        c.tdxv = fx16(dxv);
        c.tdyv = fx16(dyv);
    });
}

// ---------------------------------------------------------------------------------------------
// Render buffers

d2_renderbuffer* d2_getrenderbuffer(d2_device* dev, d2_u32 index) {
    // There are two buffers, and they can be fetched only while the hardware is initialised. The
    // device owns them, so the caller must not delete the result.
    if (dev == nullptr || index > 1 || dev->l1 == nullptr) {
        return nullptr;
    }
    return &dev->buffers[index];
}

d2_s32 d2_selectrenderbuffer(d2_device* dev, d2_renderbuffer* buffer) {
    if (dev == nullptr) {
        return D2_INVALIDDEVICE;
    }
    // An address of 0 means the buffer is not registered with the core, as after d2_deinithw, so
    // nothing recorded into it could be executed.
    if (buffer == nullptr || buffer->dev != dev || buffer->address == 0) {
        return fail(dev, D2_INVALIDBUFFER);
    }
    // This also applies to the buffer already being recorded: selecting it again drops its
    // commands, so it must be executed first.
    buffer->commands.clear();  // a new recording starts empty
    dev->recording = buffer;
    return ok(dev);
}

d2_s32 d2_executerenderbuffer(d2_device* dev, d2_renderbuffer* buffer, d2_u32) {
    if (dev == nullptr) {
        return D2_INVALIDDEVICE;
    }
    if (buffer == nullptr || buffer->dev != dev || buffer->address == 0 || dev->l1 == nullptr) {
        return fail(dev, D2_INVALIDBUFFER);
    }
    // Writing the register hands the list to the core. The commands stay in the buffer, so it can
    // be executed again without a new recording.
    d1_setregister(dev->l1, D1_DAVE2D, GFX_REG_DLISTSTART, buffer->address);
    return ok(dev);
}

d2_u32 d2_commandcount(d2_renderbuffer* buffer) {
    return buffer == nullptr ? 0 : static_cast<d2_u32>(buffer->commands.size());
}
