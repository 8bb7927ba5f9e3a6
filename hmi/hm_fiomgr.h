// The engine's file-IO manager over stdio and the unit's drive map, and the lookup of the
// file-IO manager the engine reads its files through.
#pragma once

#include <cstdio>
#include <string>

#include "hmi/hm_managers.h"

// A file-IO manager over stdio, or null.
hm_fiomgr_t* hm_fiomgr_create_file();
// The stdio stream inside a handle (null for none).
FILE* hm_fiomgr_convert(hm_fio_handle_t* handle);
// The application's resource manager's first file-IO manager; without one a process-wide
// manager made on first use.
hm_fiomgr_t* hm_get_fio_mgr(hm_application_t* app);
// The host path a file-IO path opens: a drive path resolved under the unit root, any other path
// as it is; empty when a drive path leaves its drive.
std::string hm_fio_host_path(const char* path);
// The host path a file named by a model or its scripts opens: a drive path inside its drive, any
// other name only inside the application's folder (the bundle; the working directory when the
// application has none), a relative name taken relative to it. Empty when refused: a model and
// its scripts reach the unit's drives and their own bundle, no other host file.
std::string hm_fio_bundle_path(hm_application_t* app, const char* name);
