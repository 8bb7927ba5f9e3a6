// Event channels: "cfg:/eventcfg.xml" lists up to 50 events, each with a trigger input (any
// measured channel of the network) and the edge that fires it. Every 10 ms each trigger input is
// evaluated; an edge holds the event's flag in Cfg_events_arr for the configured time and sends
// the event through the event service to every unit.
#pragma once

#include <cstdint>

#include "logging/events/evch_data_internal.h"
#include "platform/rtos/rtos.h"

inline constexpr int EVCH_MAX_EVENTS = 50;
inline constexpr uint16_t EVCH_RASTER = 3;  // 10 ms

struct eventEntry {
    eventEntry* next;
    uint32_t startTime;
    uint32_t eventId;
    uint8_t severity;
    uint8_t edge;  // 0 rising, 1 falling, 2 both
    uint8_t lastState;
    uint8_t lastValid;
    uint8_t idx;
    uint8_t holdCycles;
    uint8_t holdCount;
    char name[21];
    char text[61];
    EventChData* input;
};

class eventchannels {
  public:
    // Reads the configuration; throws its message (with line and column).
    explicit eventchannels(const char* path);
    ~eventchannels();
    eventchannels(const eventchannels&) = delete;
    eventchannels& operator=(const eventchannels&) = delete;

    void cyclic();
    const eventEntry* entries() const { return entries_; }
    int count() const { return count_; }
    EventChDataManager* manager() const { return manager_; }

  private:
    void parse(XmlScan* scan);
    void readEvent(XmlScan* scan);
    void release();

    SEM_ID mutex_ = nullptr;
    eventEntry* entries_ = nullptr;
    int count_ = 0;
    EventChDataManager* manager_ = nullptr;
    bool owner_ = false;
};

// Start-up: spawns "evChInit", which builds the event channels once "cfg:" is settled.
void eventChannelsInit();
void eventChannelsInitTask();
// 10 ms raster.
void eventChannels_10ms();
void eventChannelsDelete();
// The published object, or nullptr.
eventchannels* eventChannelsObject();
