// Display channel data: every value the display shows or reacts to is a DisplayData, one
// measured channel with its type, mask and conversion. DisplayDataManager groups the channels by
// owner PID and raster into gateway lists (CDataList), unpacks the samples the gateway delivers
// and turns missing samples into a per-channel time-out.
#pragma once

#include <cstdint>
#include <mutex>

#include "bus/chan_data.h"
#include "frame/xml_reader.h"

struct gw_client_t;
class CDataList;
class DisplayDataManager;

inline constexpr int DISPDATA_TEXT_SIZE = CHAN_TEXT_SIZE;

class DisplayData {
  public:
    // From the channel tag the scanner stands on (the tag's closing token is not examined);
    // throws the reader's message.
    explicit DisplayData(XmlScan* scan);
    // A channel made by program code: phys = (raw - c) / b.
    DisplayData(uint32_t adr, uint32_t mask, uint32_t type, float b, float c);
    ~DisplayData();
    DisplayData(const DisplayData&) = delete;
    DisplayData& operator=(const DisplayData&) = delete;

    void putData(const uint8_t* p);
    void setTimeout();
    // Called (with the list's lock held, from the gateway's task) whenever the sample or its
    // validity changes, so that a task reacting to the channel can sleep until then.
    void setChangeHook(void (*hook)()) { onChange_ = hook; }
    uint8_t getMeasUpdateState() const;
    void updateData();
    void getQuantData(uint32_t& out);
    void getQuantData(int32_t& out);
    void getQuantData(double& out);
    void getRawData(uint32_t& out) const;
    void getRawData(int32_t& out) const;
    void getRawData(double& out) const;
    static chan_dtype_e convDataType(uint32_t typeEnum);
    static chan_dtype_e convDataTypeMeasCalInfo(uint32_t measCalInfoType);

    uint32_t adr() const { return adr_; }
    uint32_t mask() const { return mask_; }
    uint8_t shift() const { return shift_; }
    int32_t type() const { return type_; }
    const char* name() const { return name_; }
    const char* vtab() const { return vtab_; }
    // The channel tag went on with a body (the caller skips it).
    bool hasBody() const { return body_ != 0; }

  private:
    friend class CDataList;
    friend class DisplayDataManager;
    void init();
    // The lock of the list the channel is filed in (null before): the gateway's task writes the
    // sample under it while the display task reads.
    std::mutex* lock() const { return lock_; }
    // putData and setTimeout with the list's lock held.
    void putLocked(const uint8_t* p);
    void timeoutLocked();
    // The physical value of the sample, with the list's lock held.
    void convertLocked();

    DisplayData* next_ = nullptr;
    uint32_t adr_ = 0;
    uint32_t mask_ = 0;
    uint8_t shift_ = 0;
    int32_t type_ = CHAN_INVALID;
    char name_[DISPDATA_TEXT_SIZE] = {};
    char vtab_[DISPDATA_TEXT_SIZE] = {};
    uint8_t valid_ = 0;
    uint8_t physValid_ = 0;
    ChanRaw raw_{};
    double phys_ = 0.0;
    float coeff_[6] = {};  // a to f
    std::mutex* lock_ = nullptr;
    uint8_t body_ = 0;
    void (*onChange_)() = nullptr;
};

// One gateway measurement list: channels of one owner PID and raster, grouped by value width.
class CDataList {
  public:
    CDataList(uint16_t source, uint16_t rate, DisplayDataManager* manager);
    ~CDataList();  // deletes its channels and address list
    CDataList(const CDataList&) = delete;
    CDataList& operator=(const CDataList&) = delete;

    uint16_t source = 0;
    uint16_t rate = 0;
    DisplayData* items32 = nullptr;
    DisplayData* items16 = nullptr;
    DisplayData* items8 = nullptr;
    uint16_t count32 = 0, count16 = 0, count8 = 0;
    uint16_t state = 0;  // 0 defined, 1 running, 2 stop asked for, 3 stopped
    CDataList* nextList = nullptr;
    uint32_t* adrList = nullptr;
    uint16_t adrListLen = 0;
    uint16_t maxLen = 464;
    uint16_t sampleSize = 0;
    uint16_t consecutiveTimeouts = 0;
    uint16_t timeouts = 0;
    uint8_t valid = 0;
    uint32_t handle = 0;
    DisplayDataManager* manager = nullptr;
    std::mutex lock;
};

class DisplayDataManager {
  public:
    DisplayDataManager();
    ~DisplayDataManager();
    DisplayDataManager(const DisplayDataManager&) = delete;
    DisplayDataManager& operator=(const DisplayDataManager&) = delete;

    // Takes the channel over (one that cannot be measured is kept, never valid, until the
    // manager goes).
    void addData(DisplayData* channel, uint16_t rate);
    void createMeaslists();
    void startMeasurement();
    void stopMeasurement();
    void readCyclic(uint32_t status, const uint8_t* sample, CDataList* list);
    void replyStart(uint32_t status, CDataList* list);
    void replyStop(uint32_t status, CDataList* list);
    void getStatus(uint8_t* allValid, uint8_t* anyValid, uint16_t* minTimeouts,
                   uint16_t* maxTimeouts, uint32_t* totalTimeouts, uint32_t* sourceMask) const;

    CDataList* lists() const { return lists_; }
    int32_t listCount() const { return listCount_; }
    // The bit of sourceMask that an owner PID's time-out sets.
    static uint32_t sourceBit(uint16_t source);

  private:
    uint16_t timeouts_ = 0;
    uint32_t sourceMask_ = 0;
    CDataList* lists_ = nullptr;
    int32_t listCount_ = 0;
    gw_client_t* client_ = nullptr;
    DisplayData* orphans_ = nullptr;
    // Guards the counters and the chain against the gateway's task.
    mutable std::mutex lock_;
};

// Gateway callbacks; context is the CDataList given at gw_setup_list.
uint16_t c2cpp_readCyclic(uint32_t status, void* data, void* context);
uint16_t c2cpp_startMeas(uint32_t status, void* data, void* context);
uint16_t c2cpp_stopMeas(uint32_t status, void* data, void* context);
