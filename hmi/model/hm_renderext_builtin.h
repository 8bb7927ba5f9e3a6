// The built-in render extensions and the nine-patch image name rule.
#pragma once

class hm_modelmgr_t;

// 1 when the file name is a nine-patch image's ("x.9.png", or an extension "9ng" in any case).
int hm_is_nine_patch_name(const char* name);

// Registers "rectangle", "fill", "image" and "text" (in this order) with the model manager.
void hm_renderext_reg_builtins(hm_modelmgr_t* mm);
