// Event service and event loggers: an event (an event channel's edge, a change of the error
// memory) is packed into a command 0x1500 and queued; the raster task "EventService" sends the
// queued commands to every unit, this one included. Each logging measurement (index 0 and 2) has
// an event logger that keeps received events per source unit, holds them back by the data delay
// and writes each as a meta block of type 6 into the measurement's files.
#pragma once

#include <cstddef>
#include <cstdint>

#include "logging/store/meas_app_pretrig.h"

// What a producer hands over: 14 bytes, packed, in the processor's own byte order (the error
// memory's event record has the same layout).
#pragma pack(push, 1)
struct EventLogRecord {
    uint32_t eventId;    // top byte: source kind (1 error memory, 2 event channel)
    uint32_t timestamp;  // measurement time, 100 us ticks
    uint32_t duration;   // 0 point event, 0xFFFFFFFF still active, else elapsed ticks
    uint8_t sourceKind;  // 2 event channel, 3 error memory
    uint8_t severity;    // syslog severity number
};
#pragma pack(pop)
static_assert(sizeof(EventLogRecord) == 14);

inline constexpr uint16_t EVENTLOG_CMD = 0x1500;
inline constexpr int EVENTLOG_MSG_SIZE = 120;
inline constexpr int EVENTLOG_QUEUE_DEPTH = 64;
inline constexpr int EVENTLOG_NAMES = 64;
inline constexpr int EVENTLOG_NAME_LEN = 16;
inline constexpr int EVENTLOG_POOL_ITEMS = 512;
inline constexpr int EVENTLOG_ITEM_PAYLOAD = 98;
// The fixed part of the event payload (id, time stamp, duration, kind, severity, PID) and the
// two terminators of name and text.
inline constexpr uint16_t EVENTLOG_MIN_PAYLOAD = 18;

// Start-up: the event queue and the raster "EventService". 1 on success, 0 on failure.
uint8_t eventlogging_service_init();
// Queues one event (never waits); dropped while measurement time is not synchronised.
void eventlogging_send(const EventLogRecord* record, const char* name, const char* text);
// The error memory's form: its 14-byte record with path and type names.
void eventlogging_send_errmem(const uint8_t record[14], const char* name, const char* text);
// Body of "EventService": sends up to 10 queued commands.
void eventloggingServiceTask(int index);
// Handler of the command 0x1500 (whole message, wire byte order).
void eventlogging_cmd(uint8_t* msg);
// Registers the handler with the command interface.
void eventlogging_registerCommands();

class eventlogger;
// At creation of measurement 0 or 2: the logger, or nullptr (logged).
eventlogger* eventLoggerInit(uint8_t index, MeasPreTrigHandle pipeline);
// Before a file is closed: writes every held event up to the time stamp.
void eventLoggerFlushUntil(eventlogger* logger, uint32_t timestamp);
// Ends the logger's task and frees it.
void eventLoggerDelete(eventlogger* logger);
// The logger of a measurement index, or nullptr.
eventlogger* eventLoggerOf(uint8_t index);

// The application name of a PID as read from "cfg:/apps.xml" ("" when unknown).
const char* eventlogging_appName(uint32_t pid);
