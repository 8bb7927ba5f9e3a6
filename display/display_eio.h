// The bridge to the HMI engine: starts the engine application in a task of its own and a
// receiver of the engine's outgoing channel "hmout", sends everything the display wants shown as
// named engine events (held in order until the application reports "app_init", then replayed),
// and turns the engine's answers into flags and signal-page channels.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

struct hm_application_t;
struct _hme_io_;
struct _hm_event;
struct RtosSem;
struct RtosTask;

inline constexpr int EIO_BLOCK_ENTRIES = 1024;
inline constexpr int EIO_INPLACE_DATA = 256;
inline constexpr int EIO_MAX_VALUES = 128;
inline constexpr int EIO_FORMAT_SIZE = 1024;
inline constexpr int EIO_ARG_SIZE = 256;

// One block of collected events. A format of any length is kept whole (the batched value and
// popup formats reach 1024 characters), so that a replayed event still describes its data.
struct EventMem {
    struct Entry {
        char name[32];
        char* format;  // owned
        uint8_t data[EIO_INPLACE_DATA];
        uint8_t* bigData;  // owned, for 257 bytes and more
        uint32_t size;
    };
    EventMem* next = nullptr;
    EventMem* prev = nullptr;
    Entry* entries = nullptr;
    int32_t count = 0;
    int32_t readIndex = 0;
    EventMem();
    ~EventMem();
    bool insert(const char* name, const char* format, const void* data, uint32_t size);
};

class DisplayEIO {
  public:
    // Starts the receiver and the engine on appFile; throws its message text on failure.
    explicit DisplayEIO(const char* appFile);
    ~DisplayEIO();
    DisplayEIO(const DisplayEIO&) = delete;
    DisplayEIO& operator=(const DisplayEIO&) = delete;

    void stop() { stopped = 1; }

    // Senders.
    void newDisplay(const char* path);
    void setPage(int32_t idx);
    void pageBGCol(uint32_t colour);
    void newVerbTab(const char* name, const char* def);
    void newVerbTabEntry(int32_t key, const char* text);
    void newElement(const char* src, const char* dest, int x, int y, int w, int h);
    void setZIndex(const char* ctrl, int idx);
    void newAlarm(const char* src, const char* dest);
    void setAlarmArea(int32_t i) { alarmArea = i; }
    void closeAlarmArea() { alarmArea = -1; }
    void showAlarm(const char* ctrl);
    void hideAlarm(const char* ctrl);
    void setVar(const char* name, const char* type, const char* value);
    void sendConfigFinished();
    void paintOff();
    void paintOn();
    void flushValues();
    void flushPopups();
    void alarmTimeout(const char* ctrl, uint8_t timedOut);
    void dataTimeout(const char* ctrl);
    void writeBmpDump(const char* path);
    // Menu pages, entries, focus and popups.
    void menuCreate(int32_t idx, const char* title);
    void menuInsert(int32_t idx, int8_t click, const char* text);
    void menuInsertValue(int32_t idx, int8_t click, int8_t disp, int8_t dec, const char* text);
    void menuVtab(int32_t idx, const char* vtab);
    void menuHide(int32_t idx);
    void menuShow(int32_t idx, int32_t focus);
    void menuKey(int32_t key);
    void menuUpdateValue(int32_t idx, int32_t element, float value);
    void menuUpdateText(int32_t idx, int32_t element, const char* text);
    void menuShowMsg(const char* title, const char* text, const char* img, const char* next,
                     const char* prev, uint8_t sel, uint8_t titleSize, uint8_t textSize);
    void menuShowEditNum(const char* title, const char* text, const char* bg, int32_t pos,
                         uint8_t cursor);

    // Collectors.
    void updateValue(const char* name, float value);
    void updatePopup(const char* name, float value);
    void updateColor(const char*, float) {}
    void popupTimeout(const char*) {}
    void colorTimeout(const char*) {}
    void flushAll() {
        flushValues();
        flushPopups();
    }

    // Answers of the engine.
    int menuGetClick(int* out);
    int menuGetPopupClick(int* out);
    uint8_t isConfigFinished() const { return configFinished.load(); }
    void configFinishedComplete() { configFinished.store(1); }
    void setAppHandle(hm_application_t* a);
    hm_application_t* appHandle() const { return app.load(); }

    int sendEvent(const char* name, const char* format, const void* data, uint32_t size);
    int sendEvent_directFastStop(const char* name, const char* format, const void* data,
                                 uint32_t size);
    void setData(const char* key, uint32_t type, const void* value);

    int32_t state() const { return state_.load(); }
    // Blocks collected before the start (tests).
    int32_t blockCount() const;

    // Engine and receiver side (run on the bridge's tasks).
    static void hmengine_init(const char* appFile, DisplayEIO* bridge);
    static void eio_helper(DisplayEIO* bridge);
    static void hmout_handler(DisplayEIO* bridge);
    void flushInitEvents();

  private:
    int sendDirect(const char* name, const char* format, const void* data, uint32_t size);
    void appendFormat(char* fmt, uint16_t& len, int count, const char* code, const char* name,
                      bool values);
    void giveStart();
    void logEvent(const char* name, const char* format, const void* data, uint32_t size);

    int32_t alarmArea = -1;
    uint8_t elemOk = 0;
    uint8_t vtabOk = 0;
    std::atomic<hm_application_t*> app{nullptr};
    // Held by whoever hands something to the application, and by the engine when it clears the
    // handle before freeing the application: no send is then still inside it.
    std::recursive_mutex appLock_;
    std::atomic<int32_t> state_{0};
    uint8_t valueCount = 0;
    float values[EIO_MAX_VALUES] = {};
    uint16_t valueFmtLen = 0;
    char valueFmt[EIO_FORMAT_SIZE] = {};
    uint8_t popupCount = 0;
    uint8_t popupStates[EIO_MAX_VALUES] = {};
    uint16_t popupFmtLen = 0;
    char popupFmt[EIO_FORMAT_SIZE] = {};
    EventMem* eventMem = nullptr;
    std::mutex lock;
    uint8_t painting = 1;
    std::atomic<uint8_t> configFinished{0};
    std::atomic<uint8_t> stopped{0};
    std::atomic<bool> started_{false};
    RtosSem* startSignal = nullptr;
    _hme_io_* channel = nullptr;
    RtosTask* taskReceiver = nullptr;
    std::atomic<RtosTask*> taskEngine{nullptr};
    std::atomic<RtosTask*> taskHelper{nullptr};
    std::atomic<bool> receiverDone_{false};
    std::atomic<bool> engineDone_{false};
    int logFd_ = -1;
    char appFile_[256] = {};
    uint8_t eio_arg[EIO_ARG_SIZE] = {};
};

// The current bridge (null when none); the engine-side hooks find it here.
DisplayEIO* display_eio_instance();
// The text shown on the race-control element (any task).
void display_racectrl(uint32_t hidden, uint32_t fgcol, uint32_t bgcol, const char* text);
// The engine's file loader: a name below "/romfs/display/" that names a drive loses the prefix.
void* res_mgr_get_file_in_mem(void* resourceManager, const char* name, uint32_t* size);
void cfg_finished_event_handler(hm_application_t* app, _hm_event* event, void* data);
