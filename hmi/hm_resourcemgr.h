// The engine's resource manager: named pools of shared references (images, fonts, whole files)
// with a byte budget and least-recently-used eviction, a background loader that announces each
// finished request with "hme.resource_loaded", and the list of file-IO managers every file of
// the engine is read through.
#pragma once

#include <cstdint>

#include "hmi/hm_managers.h"

hm_resourcemgr_t* hm_resourcemgr_create();
