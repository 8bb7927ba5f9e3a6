// Test seams of the font rasteriser: what only tests call.
#pragma once

#include <cstdint>

// Glyphs rasterised since start (cached glyphs are made once).
uint32_t hmfreetype_glyphs_rendered();
// Faces the face cache opened since start (a cached face is shared, an evicted one is opened
// again).
uint32_t hmfreetype_faces_opened();
