/*
 * Holds back a measurement's actions for a set time until a trigger releases them to the back end,
 * and counts bytes so that the current file can be split. Puts pass through putAction, which picks
 * the buffer or the back end by the state. The task runs cycle, which turns requests into state
 * changes, trims aged entries while armed and moves the rest after a trigger. Where the buffer's
 * lock and fragLock_ are both held, the buffer's lock is taken first.
 */
#include "logging/store/store_pretrigger_internal.h"

#include <cstdio>

#include "frame/syslogx.h"
#include "frame/time_base.h"
#include "logging/store/meas_app_store.h"
#include "logging/store/store_vfile_internal.h"

namespace measure::store {

uint32_t (*storeTimestamp)() = time_getTimestamp;
void (*storeCheckForFlushIdx)(uint32_t idxMask) = nullptr;

namespace {
constexpr int PRETRIG_PRIORITY = 142;
constexpr uint32_t PRETRIG_STACK = 65536;
constexpr uint32_t TS_PER_SECOND = 10000;
}  // namespace

// ---- fragmenter ---------------------------------------------------------------------------

void Fragmenter::setLimits(uint8_t sizeMiB, uint16_t timeS) {
    // 0 becomes the largest 32-bit count; 2 MiB gives 2097152 bytes. A new size counts at once, a
    // new time only from the next init, which works out the end time.
    sizeLimit_ = sizeMiB == 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(sizeMiB) * 1048576u;
    timeS_ = timeS;
}

// Starts the counts for a new file. Indexes must rise: the same or an older index is ignored, so a
// late call cannot reset the current file.
void Fragmenter::init(int vfIdx, uint32_t startTs, uint32_t openingSize) {
    if (vfIdx <= vfIdx_) {
        return;
    }
    vfIdx_ = vfIdx;
    openingSize_ = openingSize;
    bytes_ = 0;
    buffered_ = 0;
    if (timeS_ != 0) {
        // A start of 5000 with 60 s gives 5000 + 60 * 10000 = 605000. A start of 0 means not
        // given, and the present time is used.
        timeLimit_ = (startTs != 0 ? startTs : storeTimestamp()) + timeS_ * TS_PER_SECOND;
    }
    active_ = true;
}

// Switching on books all held bytes as written in one sum. cycle relies on this when it moves the
// whole buffer without a forward call for each action.
void Fragmenter::setPassThrough(bool on) {
    passThrough_ = on;
    if (on) {
        bytes_ += buffered_;
        buffered_ = 0;
    }
}

void Fragmenter::write(int vfIdx, uint32_t n) {
    if (!active_ || vfIdx != vfIdx_) {
        return;
    }
    if (passThrough_) {
        bytes_ += n;
    } else {
        buffered_ += n;
    }
}

void Fragmenter::forward(int vfIdx, uint32_t n) {
    if (!active_ || vfIdx != vfIdx_) {
        return;
    }
    bytes_ += n;
    // Stops at 0: with 100 held and 150 forwarded, a plain subtraction would wrap to a huge value.
    buffered_ = buffered_ > n ? buffered_ - n : 0;
}

void Fragmenter::drop(int vfIdx, uint32_t n) {
    if (!active_ || vfIdx != vfIdx_) {
        return;
    }
    buffered_ = buffered_ > n ? buffered_ - n : 0;
}

int Fragmenter::checkFragment() const {
    if (!active_) {
        return 0;
    }
    if (bytes_ >= sizeLimit_) {
        return 1;
    }
    // The signed difference stays right when the clock wraps: now 0x10 against a limit of
    // 0xFFFFFFF0 gives +32, so the time is reached. 0xFFFFFFFF stands for no time limit.
    if (static_cast<int32_t>(storeTimestamp() - timeLimit_) < 0 || timeLimit_ == 0xFFFFFFFFu) {
        return 0;
    }
    // A file with no counted bytes is not cut by time, however long it stays open.
    return bytes_ > openingSize_ ? 2 : 0;
}

// ---- pretrigger ---------------------------------------------------------------------------

Pretrigger::Pretrigger(int measIdx, float seconds, Backend* backend, bool startTask)
    : measIdx_(measIdx),
      bufferTime_(seconds > 0 ? static_cast<uint32_t>(seconds * TS_PER_SECOND) : 0),
      backend_(backend) {
    // Made before the first setState, which already gives it.
    stateChanged_ = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    setState(seconds > 0 ? STATE_ARMED : STATE_PASSTHROUGH);
    syslogx(LOG_INFO_152_P, "Pretrigger::Pretrigger(%d): buffer time %.1f", measIdx + 1,
            static_cast<double>(seconds));
    if (startTask) {
        char name[32];
        snprintf(name, sizeof name, "r_MeasPretrig%d", measIdx);
        if (!taskStart(name, PRETRIG_PRIORITY, PRETRIG_STACK, STORE_TASK_OPTIONS, STORE_TASK_CPU)) {
            syslogx(LOG_ERR_152_P, "Pretrigger::Pretrigger(): could not spawn task errno %s",
                    "start failed");
            // Without a task no cycle would trim or move the buffer, so actions go straight to the
            // back end.
            setState(STATE_PASSTHROUGH);
        }
    }
}

Pretrigger::~Pretrigger() {
    request_.store(0);
    // Set before the semaphore is given, so that a task woken from its wait in taskMain sees the
    // stop and ends.
    state_.store(STATE_STOP);
    {
        ScopeLock sl(fragLock_, "Pretrigger::~Pretrigger");
        fragmenter_.setPassThrough(false);
    }
    if (stateChanged_ != nullptr) {
        semGive(stateChanged_);
    }
    taskStop(WAIT_FOREVER);
    acknowledged_ = 0;  // the task's own field: only once it has ended
    // The task uses the semaphore and the back end until it has ended, so both go only after
    // taskStop.
    if (stateChanged_ != nullptr) {
        semDelete(stateChanged_);
    }
    delete backend_;
    buffer_.clear();
}

// cycle calls this with the buffer's lock held, so only fragLock_ is taken here. Taking the
// buffer's lock under fragLock_ would reverse the order used in flushUntil and could deadlock.
void Pretrigger::setState(preTrig_state_e s) {
    state_.store(s, std::memory_order_release);
    {
        ScopeLock sl(fragLock_, "Pretrigger::setState");
        fragmenter_.setPassThrough(s == STATE_FLUSHED || s == STATE_PASSTHROUGH);
    }
    if (stateChanged_ != nullptr) {
        semGive(stateChanged_);
    }
}

// STATE_FLUSH counts as running although passThrough is still false: the trigger has come, but the
// data is still in the buffer.
bool Pretrigger::measRunning() const {
    const preTrig_state_e s = state();
    return s == STATE_FLUSH || s == STATE_FLUSHED || s == STATE_PASSTHROUGH;
}

bool Pretrigger::passThrough() const {
    const preTrig_state_e s = state();
    return s == STATE_FLUSHED || s == STATE_PASSTHROUGH;
}

void Pretrigger::trigTrigger() {
    request_.store(1, std::memory_order_release);
    const preTrig_state_e s = state();
    if (s == STATE_ARMED) {
        triggerTs_ = storeTimestamp();
        // Start of the data to keep: a trigger at 120000 with 25000 of buffer time gives 95000. A
        // trigger at 10000 would fall below zero and gives 0, which keeps everything.
        flushFrom_ = bufferTime_ > triggerTs_ ? 0 : triggerTs_ - bufferTime_;
    } else {
        syslogx(LOG_DEBUG_152_P,
                "Pretrigger::trigTrigger(): trigger came without being armed, not updating "
                "trigger timestamp (%d)",
                static_cast<int>(s));
    }
}

void Pretrigger::getMeasValues(int* stateOut, uint32_t* bytesOut, uint32_t* peakBytesOut,
                               uint32_t* countOut, uint32_t* peakCountOut) {
    ScopeLock sl(buffer_, "Pretrigger::getMeasValues");
    *stateOut = state();
    *bytesOut = buffer_.bytes();
    *peakBytesOut = buffer_.peakBytes();
    *countOut = buffer_.count();
    *peakCountOut = buffer_.peakCount();
}

void Pretrigger::putAction(Action* a) {
    if (a == nullptr) {
        syslogx(LOG_ERR_152_P, "Pretrigger::putAction() - received NULL ptr! Out of memory?");
        return;
    }
    // The state is read under the buffer's lock: the task moves the buffer and changes the
    // state under it, so no action can land behind the moved ones out of order.
    ScopeLock sl(buffer_, "Pretrigger::putAction");
    const preTrig_state_e s = state();
    List<Action>& target = s == STATE_FLUSHED || s == STATE_PASSTHROUGH
                               ? static_cast<List<Action>&>(*backend_)
                               : buffer_;
    // A list that refuses the action does not own it; the caller has given it away either way.
    if (!target.add(a, a->size())) {
        delete a;
    }
}

void Pretrigger::putCounted(ActionData* a) {
    const int vf = a->vfIdx();
    const uint32_t n = a->dataSize();
    {
        ScopeLock sl(fragLock_, "Pretrigger::count");
        fragmenter_.write(vf, n);
    }
    putAction(a);
}

void Pretrigger::putFrame(int vfIdx, uint8_t* data, uint32_t size, uint32_t firstTs,
                          uint32_t lastTs) {
    putCounted(new ActionData(firstTs, lastTs, vfIdx, data, size));
}

void Pretrigger::putMetaData(uint8_t* data, uint32_t size, uint32_t ts, uint8_t type) {
    // The time stamp picks the file. Without a match the block is freed here, because data was
    // taken over with the call.
    const int vf = virtualFiles.find(measIdx_, ts);
    if (vf < 0) {
        SYSLOGX_FLOOD(LOG_ERR_152_P,
                      "Pretrigger::putMetaData() no VFile timestamp match available (%u)", ts);
        delete[] data;
        return;
    }
    putCounted(new ActionMetaData(vf, type, data, size));
}

void Pretrigger::putMetaDataVf(int vfIdx, uint8_t* data, uint32_t size, uint8_t type) {
    putCounted(new ActionMetaData(vfIdx, type, data, size));
}

int Pretrigger::openFile(MeasAppStore_FileInfo_s* info) {
    const int vf = virtualFiles.create(measIdx_, info);
    if (vf < 0) {
        syslogx(LOG_ERR_152_P, "Pretrigger::openFile() failed (%s)(%s)",
                "VFile.create() returned NULL", info != nullptr ? info->name : "");
        return -1;
    }
    {
        ScopeLock sl(fragLock_, "Pretrigger::openFile");
        // info->size was set to the length of the opening part by VirtualFile::createHeader.
        fragmenter_.init(vf, info->startTs, info->size);
    }
    putAction(new ActionOpen(measIdx_, virtualFiles.get(measIdx_, vf), vf));
    return vf;
}

int Pretrigger::openFile(const char* name, uint32_t startTs, uint32_t openingSize,
                         uint8_t* opening) {
    const int vf = virtualFiles.create(measIdx_, name, startTs);
    if (vf < 0) {
        syslogx(LOG_ERR_152_P, "Pretrigger::openFile() failed (%s)(%s)",
                "VFile.create() returned NULL", name != nullptr ? name : "");
        delete[] opening;
        return -1;
    }
    // The opening part is kept with the virtual file instead of the buffer, so trimming cannot
    // drop it; VirtualFile::writeHeader runs it on a writer.
    if (opening != nullptr) {
        auto* a = new ActionData(0, 0, vf, opening, openingSize);
        a->setWriterType(WRITER_TYPE_ZRF | WRITER_TYPE_USB);
        if (!virtualFiles.get(measIdx_, vf)->opening().add(a, a->size())) {
            delete a;
        }
    }
    {
        ScopeLock sl(fragLock_, "Pretrigger::openFile");
        fragmenter_.init(vf, startTs, openingSize);
    }
    putAction(new ActionOpen(measIdx_, virtualFiles.get(measIdx_, vf), vf));
    return vf;
}

// Like the flush and copy calls below, this takes the same path as the data, so it keeps its place
// behind what was put before.
void Pretrigger::closeFile(int vfIdx) {
    putAction(new ActionClose(measIdx_, vfIdx));
}

void Pretrigger::flushFile(int vfIdx) {
    putAction(new ActionFlushFile(vfIdx));
}

void Pretrigger::flushDir() {
    putAction(new ActionFlushDir);
}

void Pretrigger::flushBackend() {
    putAction(new ActionFlushAll);
}

void Pretrigger::copyFile(const CopyFile_t& copy) {
    putAction(new ActionFileCopy(copy));
}

// Takes entries from the head while they are older than t; one at exactly t stays. The loop ends
// at the first entry that is young enough, so an older one behind it waits. Aged actions whose
// forward() is not zero still go to the back end, the others are freed.
void Pretrigger::flushUntil(uint32_t t) {
    ScopeLock sl(buffer_, "Pretrigger::flushUntil");
    for (;;) {
        Node<Action>* head = buffer_.head();
        if (head == nullptr || head->action->timestamp() >= t) {
            break;
        }
        Node<Action>* node = buffer_.del();
        Action* a = node->action;
        delete node;
        if (a->forward() != 0) {
            // Read before add: once the back end has accepted the action, it must not be touched
            // here.
            const int vf = a->vfIdx();
            const uint32_t n = a->dataSize();
            if (backend_->add(a, a->size())) {
                ScopeLock fl(fragLock_, "Pretrigger::forward");
                fragmenter_.forward(vf, n);
            } else {
                delete a;
            }
        } else {
            ScopeLock fl(fragLock_, "Pretrigger::drop");
            fragmenter_.drop(a->vfIdx(), a->dataSize());
            delete a;
        }
    }
}

void Pretrigger::measStop() {
    ScopeLock sl(buffer_, "Pretrigger::measStop");
    uint32_t cleaned = 0, forwarded = 0;
    // Empties the buffer whatever the age of its entries; as in flushUntil, forward() decides what
    // the back end still gets.
    while (Node<Action>* node = buffer_.del()) {
        Action* a = node->action;
        delete node;
        if (a->forward() != 0) {
            const int vf = a->vfIdx();
            const uint32_t n = a->dataSize();
            if (backend_->add(a, a->size())) {
                ScopeLock fl(fragLock_, "Pretrigger::forward");
                fragmenter_.forward(vf, n);
                forwarded++;
                continue;
            }
        }
        delete a;
        cleaned++;
    }
    {
        ScopeLock fl(fragLock_, "Pretrigger::measStop");
        // The discarded actions were not booked by drop, so the held count is cleared in one go.
        fragmenter_.clearBuffer();
    }
    if (cleaned + forwarded > 0) {
        syslogx(LOG_INFO_152_P, "Pretrigger::measStop(%d): cleaned %u, forwarded %u nodes",
                measIdx_, cleaned, forwarded);
    }
}

void Pretrigger::cycle() {
    const uint32_t now = storeTimestamp();
    const uint32_t windowStart = bufferTime_ > now ? 0 : now - bufferTime_;
    const int32_t req = request_.load(std::memory_order_acquire);
    // A request acts only when it differs from the last one seen, so repeating it has no second
    // effect. One that does not fit the state is used up without a change, for example an arm (2)
    // while already armed.
    if (req != acknowledged_) {
        acknowledged_ = req;
        const preTrig_state_e s = state();
        if (s == STATE_ARMED && req == 1) {
            setState(STATE_FLUSH);
        } else if (s == STATE_FLUSH) {
            SYSLOGX_FLOOD(LOG_ERR_152_P,
                          "Pretrigger::taskMain(): STATE_FLUSH should not happen here!");
        } else if (s == STATE_FLUSHED && req == 2) {
            if (storeCheckForFlushIdx != nullptr) {
                storeCheckForFlushIdx(1u << measIdx_);
            }
            // The state is still STATE_FLUSHED, so the flush goes directly to the back end; after
            // the change to STATE_ARMED it would be held in the buffer.
            flushBackend();
            setState(STATE_ARMED);
        }
    }
    switch (state()) {
        case STATE_ARMED:
            flushUntil(windowStart);
            break;
        case STATE_FLUSH: {
            flushUntil(flushFrom_);
            uint32_t n;
            {
                ScopeLock sl(buffer_, "Pretrigger::forwarding");
                n = buffer_.count();
            }
            syslogx(LOG_DEBUG_152_P, "Pretrigger::taskMain(): forwarding %u entries to backend", n);
            {
                // The buffer's lock first, as every move between the two lists; the state changes
                // while it is held, so that no put lands in the buffer behind the moved nodes.
                ScopeLock sl(buffer_, "Pretrigger::flush");
                backend_->appendAndClearSrc(buffer_);
                setState(STATE_FLUSHED);
            }
            break;
        }
        case STATE_FLUSHED: {
            ScopeLock sl(buffer_, "Pretrigger::flushed");
            if (buffer_.count() > 0) {
                backend_->appendAndClearSrc(buffer_);
                SYSLOGX_FLOOD(
                    LOG_ERR_152_P,
                    "Pretrigger::taskMain(): STATE_FLUSHED: should not see a count here!");
            }
            break;
        }
        default:
            break;
    }
}

bool Pretrigger::taskMain() {
    if (state() == STATE_STOP) {
        return false;
    }
    cycle();
    // A state change between this test and semTake is not missed: the binary semaphore keeps the
    // give until it is taken.
    if (state() == STATE_PASSTHROUGH && stateChanged_ != nullptr) {
        // Nothing moves a pass-through pretrigger on any tick (its requests change nothing; only
        // its end leaves the state): the task sleeps until the state changes, and looks once a
        // second whether it was asked to stop without one.
        // The time-out is the once-a-second look; a deleted semaphore ends the wait the same way.
        (void)semTake(stateChanged_, sysClkRateGet());
    } else {
        taskDelay(1);
    }
    return state() != STATE_STOP;
}

}  // namespace measure::store
