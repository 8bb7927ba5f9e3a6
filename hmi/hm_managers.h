// The engine's managers. Each manager is one interface whose operations keep the engine's slot
// order (slot 1 is the first operation after the header word); the application reaches a
// manager only through its manager set. The data and IO managers are declared in their own
// modules (hm_datamgr.h, hm_iomgr.h); the others are declared here with the operations the
// engine core calls, and their owning modules add the remaining operations in slot order.
#pragma once

#include <cstdint>

struct hm_application_t;
struct hm_screen_t;
struct hm_plugin_slot_t;

// Common part of every manager: the header word, then init and fini. A manager reports through
// has_init/has_fini whether the slot is filled (an empty slot is skipped).
class hm_manager_t {
  public:
    explicit hm_manager_t(uint32_t header) : header(header) {}
    virtual ~hm_manager_t() = default;
    virtual int init(hm_application_t* app, const char* options) = 0;
    virtual void fini() = 0;
    virtual bool has_init() const { return true; }
    virtual bool has_fini() const { return true; }
    const uint32_t header;
};

class hm_datamgr_t;
class hm_iomgr_t;

// Model manager: slot 1 init, 2 fini (none), 3 load (mode 0 file, 1 text).
class hm_modelmgr_t : public hm_manager_t {
  public:
    hm_modelmgr_t() : hm_manager_t(48) {}
    bool has_fini() const override { return false; }
    void fini() override {}
    virtual int load(int mode, const char* model) = 0;
};

// Timer manager: slot 1 init, 2 fini.
class hm_timermgr_t : public hm_manager_t {
  public:
    hm_timermgr_t() : hm_manager_t(32) {}
};

// File-IO manager: slot 2 init, 3 fini.
class hm_fiomgr_t : public hm_manager_t {
  public:
    hm_fiomgr_t() : hm_manager_t(64) {}
};

// Action manager: slot 1 init, 2 fini (empty).
class hm_actionmgr_t : public hm_manager_t {
  public:
    hm_actionmgr_t() : hm_manager_t(32) {}
};

// Render manager (provided by the display): slot 1 application, slot 2 name, 3 init, 4 fini.
class hm_rendermgr_t : public hm_manager_t {
  public:
    hm_rendermgr_t() : hm_manager_t(220) {}
    hm_application_t* application = nullptr;
    const char* name = "";
};

// Screen manager: slot 1 init, 2 fini, 4 screen_free, 26 screen_get_current_screen.
class hm_screenmgr_t : public hm_manager_t {
  public:
    hm_screenmgr_t() : hm_manager_t(108) {}
    virtual void screen_free(hm_screen_t* screen) = 0;
    virtual hm_screen_t* screen_get_current_screen() = 0;
};

// Resource manager: slot 1 init, 2 fini.
class hm_resourcemgr_t : public hm_manager_t {
  public:
    hm_resourcemgr_t() : hm_manager_t(60) {}
};

struct hm_managers_t {
    hm_application_t* application;
    hm_datamgr_t* data;
    hm_modelmgr_t* model;
    hm_iomgr_t* io;
    hm_fiomgr_t* fio;
    hm_actionmgr_t* action;
    hm_rendermgr_t* render;
    hm_resourcemgr_t* resource;
    hm_screenmgr_t* screen;
    hm_timermgr_t* timer;
    int32_t plugin_capacity;
    int32_t plugin_count;
    hm_plugin_slot_t* plugins;
};

// Create functions of the managers, in creation order. The data and IO managers are the
// engine's own; the others are registered by the modules that provide them (the render manager
// by the display), and tests register doubles. A null create function makes creation fail.
struct hm_manager_factories_t {
    hm_datamgr_t* (*data)();
    hm_modelmgr_t* (*model)();
    hm_iomgr_t* (*io)();
    hm_timermgr_t* (*timer)();
    hm_fiomgr_t* (*fio)();
    hm_actionmgr_t* (*action)();
    hm_rendermgr_t* (*render)();
    hm_screenmgr_t* (*screen)();
    hm_resourcemgr_t* (*resource)();
};

// The factories used by the next hm_application_create_args (copied; null restores the engine's
// defaults, in which only the data and IO managers are filled).
void hm_application_set_manager_factories(const hm_manager_factories_t* factories);
const hm_manager_factories_t& hm_application_get_manager_factories();
