// Trigger inputs of the event channels: measured channels of any unit, named by their
// measurement address, grouped per provider and raster into measurement lists of the gateway and
// decoded from its samples.
#pragma once

#include <atomic>
#include <cstdint>

#include "bus/chan_data.h"
#include "frame/xml_reader.h"

struct gw_client_t;
class CEvDataList;
class EventChDataManager;

inline constexpr int EVCH_TEXT_SIZE = CHAN_TEXT_SIZE;

// One trigger input with its conversion (f x - c) / b to a physical value.
class EventChData {
  public:
    // Reads the current channel tag (an empty element); throws the reader's message.
    explicit EventChData(XmlScan* scan);
    ~EventChData();
    EventChData(const EventChData&) = delete;
    EventChData& operator=(const EventChData&) = delete;

    // One big-endian value of the input's type.
    void putData(const uint8_t* value);
    void setTimeout() { updated_.store(0, std::memory_order_relaxed); }
    uint8_t getMeasUpdateState() const { return updated_.load(std::memory_order_relaxed); }
    void getRawData(uint32_t& out) const;
    void getRawData(int32_t& out) const;
    void getRawData(double& out) const;
    // Integer forms truncate toward zero and saturate.
    void getQuantData(uint32_t& out);
    void getQuantData(int32_t& out);
    void getQuantData(double& out);

    uint32_t address() const { return address_; }
    uint32_t mask() const { return mask_; }
    uint8_t shift() const { return shift_; }
    uint32_t type() const { return type_; }
    const char* name() const { return name_; }
    // False when the conversion has no physical value (b is 0): such an input is never used.
    bool convertible() const { return coeff_[1] != 0.0f; }
    // Bytes of one value; 0 for an invalid type.
    uint32_t size() const { return chan_dtype_size(type_); }

    EventChData* next = nullptr;  // link in its list's size group

  private:
    double physical(uint64_t raw) const;

    uint32_t address_ = 0;
    uint32_t mask_ = 0;
    uint8_t shift_ = 0;
    uint32_t type_ = CHAN_INVALID;
    char name_[EVCH_TEXT_SIZE] = {};
    char vtab_[EVCH_TEXT_SIZE] = {};
    std::atomic<uint8_t> updated_{0};
    // The raw value (a sign- or zero-extended 32-bit integer, or the bits of a double) and the
    // physical value of that raw value, each one word, so that a reader on another task never
    // sees half of a value.
    std::atomic<uint64_t> raw_{0};
    std::atomic<uint64_t> physRaw_{~0ull};
    std::atomic<double> phys_{0.0};
    float coeff_[6] = {};
};

// One measurement list: inputs of one provider and raster in three size groups.
class CEvDataList {
  public:
    static constexpr uint16_t kCapacity = 464;  // bytes of the built address list

    CEvDataList(EventChDataManager* manager, uint16_t pid, uint16_t raster);
    ~CEvDataList();
    CEvDataList(const CEvDataList&) = delete;
    CEvDataList& operator=(const CEvDataList&) = delete;

    // Whether the input still fits without the built list exceeding the capacity.
    bool fits(const EventChData* data) const;
    void add(EventChData* data);
    void build();
    void start(gw_client_t* client);
    void readCyclic(uint32_t error, const uint8_t* sample);
    void timeoutAll();

    uint16_t pid;
    uint16_t raster;
    EventChData* group[3] = {};  // 4-, 2- and 1-byte items
    uint16_t count[3] = {};
    uint16_t state = 0;  // 0 defined, 1 running, 2 stopping, 3 stopped
    CEvDataList* next = nullptr;
    uint32_t* addresses = nullptr;
    uint16_t length = 0;  // words while inputs are added, bytes once built
    uint16_t recordSize = 0;
    uint16_t timeouts = 0;
    uint16_t nodata = 0;
    uint8_t dataValid = 0;
    uint32_t handle = 0;
    EventChDataManager* manager;
};

// Owner of all lists and the gateway client.
class EventChDataManager {
  public:
    EventChDataManager();
    ~EventChDataManager();
    EventChDataManager(const EventChDataManager&) = delete;
    EventChDataManager& operator=(const EventChDataManager&) = delete;

    // An input of an invalid type is not added (false).
    bool addData(EventChData* data, uint16_t raster);
    void createMeaslists();
    void startMeasurement();
    void stopMeasurement();
    void readCyclic(uint32_t error, void* sample, CEvDataList* list);
    void replyStart(uint32_t error, CEvDataList* list);
    void replyStop(uint32_t error, CEvDataList* list);
    void getStatus(bool* allValid, bool* anyValid, uint16_t* minNodata, uint16_t* maxNodata,
                   uint16_t* nodata, uint32_t* pidMask) const;

    CEvDataList* lists() const { return chain_; }
    uint16_t listCount() const { return count_; }
    gw_client_t* client() const { return client_; }

  private:
    friend class CEvDataList;
    uint16_t nodata_ = 0;
    uint32_t nodataPids_ = 0;
    CEvDataList* chain_ = nullptr;
    uint16_t count_ = 0;
    gw_client_t* client_ = nullptr;
};

// The display's channel data has gateway callbacks of the same names: these live in evch.
namespace evch {
uint16_t c2cpp_readCyclic(uint32_t error, void* data, void* list);
uint16_t c2cpp_startMeas(uint32_t error, void* data, void* list);
uint16_t c2cpp_stopMeas(uint32_t error, void* data, void* list);
}  // namespace evch
