// Container of the packed display configuration "cfg:/display.bin": one chunk per widget
// instance and a block of NUL-terminated texts, checked once at load and then handed out.
#pragma once

#include <cstddef>
#include <cstdint>

// 1 loaded, 0 failed (logged; the module is then unloaded).
uint8_t bindata_hdl_load(const char* path);
// Checks and takes over a file image made with malloc (freed on failure); as bindata_hdl_load
// after the file was read.
uint8_t bindata_hdl_loadImage(uint8_t* data, uint32_t size);
void bindata_hdl_unload();
// The chunk's length, its start in *out; 0xFFFFFFFF (nothing stored) out of range.
uint32_t bindata_hdl_getChunk(int32_t index, const uint8_t** out);
// A new heap copy (free() it) of the text at that offset of the text block; null out of range
// or when the text is not terminated inside the block.
char* bindata_hdl_getResource(int32_t offset);
uint32_t calcChksum(const uint8_t* bytes, int32_t length);
int32_t bindata_hdl_entryCnt();
int32_t bindata_hdl_resourceLen();
