// A font of the unit's drives (DejaVu in "/romfs/fonts") opened for cairo, for the benchmarks
// that draw the engine's pages with cairo directly; null when it cannot be opened.
#pragma once

#include <cairo-ft.h>
#include <cairo.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include "platform/kernel/drive_map.h"

class BenchCairoFont {
  public:
    explicit BenchCairoFont(const char* unitPath) {
        if (FT_Init_FreeType(&ft_) == 0 &&
            FT_New_Face(ft_, driveResolve(unitPath).c_str(), 0, &face_) == 0) {
            font_ = cairo_ft_font_face_create_for_ft_face(face_, 0);
        }
    }
    ~BenchCairoFont() {
        if (font_ != nullptr) {
            cairo_font_face_destroy(font_);
        }
        if (face_ != nullptr) {
            FT_Done_Face(face_);
        }
        if (ft_ != nullptr) {
            FT_Done_FreeType(ft_);
        }
    }
    BenchCairoFont(const BenchCairoFont&) = delete;
    BenchCairoFont& operator=(const BenchCairoFont&) = delete;
    cairo_font_face_t* face() const { return font_; }

  private:
    FT_Library ft_ = nullptr;
    FT_Face face_ = nullptr;
    cairo_font_face_t* font_ = nullptr;
};
