// Everything that is to reach a measurement file travels as an action: a data frame, a meta
// block, the opening, closing or flushing of a file, or a file copy.
#pragma once

#include <cstdint>

#include "logging/store/store_list_internal.h"

namespace measure::store {

class Writer;
class VirtualFile;

class Action {
  public:
    Action(uint32_t firstTimestamp, uint32_t timestamp)
        : ts_(timestamp), firstTs_(firstTimestamp) {}
    virtual ~Action() = default;
    Action(const Action&) = delete;
    Action& operator=(const Action&) = delete;

    virtual void setWriterType(uint8_t mask) { mask_ = mask; }
    virtual int vfIdx() const { return -1; }
    // Bytes the action adds to its file.
    virtual uint32_t dataSize() const { return 0; }
    // A data frame: true, with the records it carries (its header's count).
    virtual bool frameRecords(uint32_t* records) const {
        (void)records;
        return false;
    }
    // Bytes the action occupies in memory.
    virtual uint32_t size() const = 0;
    virtual bool executeFunc(Writer& w) = 0;
    virtual bool isValidType(const Writer& w) const;

    // 0 done, 1 failed, 2 not for this writer's type.
    int execute(Writer& w);
    uint32_t timestamp() const { return ts_; }
    uint32_t firstTimestamp() const { return firstTs_; }
    uint8_t forward() const { return forward_; }
    uint8_t writerType() const { return mask_; }

  protected:
    uint32_t ts_;
    uint32_t firstTs_;
    uint8_t mask_ = 7;
    uint8_t forward_ = 0;
};

class ActionVfIdx : public Action {
  public:
    ActionVfIdx(uint32_t firstTimestamp, uint32_t timestamp, int vfIdx)
        : Action(firstTimestamp, timestamp), vfIdx_(vfIdx) {}
    int vfIdx() const override { return vfIdx_; }

  protected:
    int vfIdx_;
};

// Owns its buffer (allocated with new[]).
class ActionData : public ActionVfIdx {
  public:
    ActionData(uint32_t firstTimestamp, uint32_t timestamp, int vfIdx, uint8_t* data, uint32_t size)
        : ActionVfIdx(firstTimestamp, timestamp, vfIdx), data_(data), size_(size) {}
    ~ActionData() override { delete[] data_; }
    uint32_t dataSize() const override { return size_; }
    uint32_t size() const override { return sizeof(*this) + size_; }
    bool executeFunc(Writer& w) override;
    const uint8_t* data() const { return data_; }
    bool frameRecords(uint32_t* records) const override {
        *records = size_ >= 2 && data_ != nullptr ? data_[1] : 0;
        return true;
    }

  protected:
    uint8_t* data_;
    uint32_t size_;
};

class ActionMetaData : public ActionData {
  public:
    ActionMetaData(int vfIdx, uint8_t metaType, uint8_t* data, uint32_t size);
    uint32_t dataSize() const override;
    uint32_t size() const override { return sizeof(*this) + size_; }
    bool executeFunc(Writer& w) override;
    uint8_t metaType() const { return metaType_; }
    bool frameRecords(uint32_t*) const override { return false; }

  private:
    uint8_t metaType_;
};

class ActionOpen : public ActionVfIdx {
  public:
    // Throws the text "ActionOpen(NULL, ...) received no vfile pointer" without a file.
    ActionOpen(int measIdx, VirtualFile* vf, int vfIdx);
    uint32_t size() const override { return sizeof(*this); }
    bool executeFunc(Writer& w) override;

  private:
    int measIdx_;
    VirtualFile* vf_;
};

class ActionClose : public ActionVfIdx {
  public:
    ActionClose(int measIdx, int vfIdx);
    // Runs once every writer passed the node: the virtual file ends here.
    ~ActionClose() override;
    uint32_t size() const override { return sizeof(*this); }
    bool executeFunc(Writer& w) override;

  private:
    int measIdx_;
};

class ActionFlushFile : public ActionVfIdx {
  public:
    explicit ActionFlushFile(int vfIdx);
    uint32_t size() const override { return sizeof(*this); }
    bool executeFunc(Writer& w) override;
};

class ActionFlushDir : public Action {
  public:
    ActionFlushDir();
    uint32_t size() const override { return sizeof(*this); }
    bool executeFunc(Writer& w) override;
};

class ActionFlushAll : public Action {
  public:
    ActionFlushAll();
    uint32_t size() const override { return sizeof(*this); }
    bool executeFunc(Writer& w) override;
};

struct CopyFile_t {
    uint16_t outing;
    uint16_t lap;
    uint16_t absLap;
    uint16_t fragment;
    char* drive;     // destination drive name
    uint32_t owned;  // nonzero: the action owns drive (allocated with new[])
};

// The copy task's entry, filled by the composition root (the copy runs in the logging
// application); drive is the task's own copy when owned is nonzero.
using CopyFileTask = void (*)(uint16_t outing, uint16_t lap, uint16_t absLap, uint16_t fragment,
                              int measIdx, char* drive, uint32_t owned);
extern CopyFileTask copyFileTask;

class ActionFileCopy : public Action {
  public:
    explicit ActionFileCopy(const CopyFile_t& copy);
    ~ActionFileCopy() override;
    uint32_t size() const override;
    bool executeFunc(Writer& w) override;

  private:
    CopyFile_t copy_;
};

using ActionList = List<Action>;
using ActionIterator = Iterator<Action>;

}  // namespace measure::store
