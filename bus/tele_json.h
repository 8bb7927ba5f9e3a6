// Modem status link of telemetry: once a second a JSON object with the lap distance, the GPS
// position and the configuration's identity goes to the telemetry unit's modem; the modem's
// JSON objects with its radio and traffic status become measurable variables. Also the
// free-memory monitor of the process.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint16_t TELE_JSON_TX_PORT = 10001;
inline constexpr uint16_t TELE_JSON_RX_PORT = 10002;
inline constexpr size_t TELE_JSON_RX_MAX = 1400;

// A minimal pull tokenizer of flat JSON objects.
// Arrays and objects nested deeper than this in a member's value are refused.
inline constexpr int JSON_SKIP_DEPTH = 32;

class JsonParse {
  public:
    void setBuff(const char* text, uint32_t length);
    // The next member's key and value texts; false at the end of the object or the text.
    bool getNext(char* key, size_t keySize, char* value, size_t valueSize);
    bool getNextChar(char* c);
    void putBackChar(char c) { putBack_ = static_cast<uint8_t>(c); }
    static bool numberChar(char c);
    bool parseString(char* out, size_t size);
    // The object's closing brace was read.
    bool ended() const { return ended_; }
    // Something other than blanks stood between a value and the next ',' or '}'.
    bool junk() const { return junk_; }

  private:
    // Reads one character and moves to state `next` when it is `wanted`; false at the end.
    bool awaitChar(char wanted, uint32_t next);
    bool awaitText(const char* text);
    bool skipBlanks(char* c);
    bool skipValue(char c, int depth);
    bool parseNumber(char* out, size_t size);

    const char* start_ = nullptr;
    const char* read_ = nullptr;
    uint32_t length_ = 0;
    uint32_t position_ = 0;
    uint8_t putBack_ = 0;
    uint32_t state_ = 0;
    bool ended_ = false;
    bool junk_ = false;
};

int64_t limit_int(int64_t value, int64_t low, int64_t high);
uint64_t limit_uint(uint64_t value, uint64_t low, uint64_t high);

// One received object: every known member is checked (its text a number of the expected form
// within the range a 64-bit value holds) before any variable changes; an object that is cut off
// or has a member that fails is refused whole with a log. 1 when taken.
int tele_json_receive(const char* text, size_t length);
// The outgoing object into out (at most size - 1 characters and a zero); its length.
size_t tele_json_build(char* out, size_t size);
// What the sending task takes from the telemetry configuration and "cfg:/fnx.ini".
void tele_json_setIdentity(bool haveFnxIni, uint32_t crc, uint32_t headerWord, uint8_t headerByte);

void tele_task_JSON_tx();
void tele_task_JSON_rx();
// Spawns both tasks once; 0 when a spawn failed.
int tele_json_start();
void mem_usage_1s();
