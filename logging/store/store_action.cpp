/*
 * Carries out the queued steps on a measurement file by passing each one on to the writer that
 * reaches it. Action::execute() first compares the action's mask with the writer's type, then
 * calls the executeFunc() of the concrete action, which mostly forwards to the matching Writer
 * method. Two actions do more: the close action also ends the life of the virtual file, and the
 * copy action starts a task of its own.
 */
#include "logging/store/store_action.h"

#include <cstdio>
#include <cstring>

#include "frame/syslogx.h"
#include "logging/store/meas_file_internal.h"
#include "logging/store/store_vfile_internal.h"
#include "logging/store/store_writer_internal.h"

namespace measure::store {

CopyFileTask copyFileTask = nullptr;

namespace {
constexpr size_t COPY_DRIVE_MAX = 40;
constexpr int COPY_TASK_PRIORITY = 160;
constexpr size_t COPY_TASK_STACK = 20480;
}  // namespace

bool Action::isValidType(const Writer& w) const {
    return (mask_ & w.type()) != 0;
}

// A writer of another type gets 2 rather than 1, so a skipped action can be told from a failed
// one.
int Action::execute(Writer& w) {
    if (!isValidType(w)) {
        return 2;
    }
    return executeFunc(w) ? 0 : 1;
}

bool ActionData::executeFunc(Writer& w) {
    return w.write(vfIdx_, data_, size_);
}

ActionMetaData::ActionMetaData(int vfIdx, uint8_t metaType, uint8_t* data, uint32_t size)
    : ActionData(0, 0, vfIdx, data, size), metaType_(metaType) {
    // Lap ends, status blocks and raw meta data stay with their file when the pretrigger
    // discards buffered frames.
    forward_ = metaType == 0 || metaType == 2 || metaType == 5 ? 1 : 0;
}

uint32_t ActionMetaData::dataSize() const {
    return size_ + MEASFILE_META_HDR_LEN;
}

bool ActionMetaData::executeFunc(Writer& w) {
    return w.writeMetaData(vfIdx_, data_, size_, metaType_);
}

ActionOpen::ActionOpen(int measIdx, VirtualFile* vf, int vfIdx)
    : ActionVfIdx(0, 0, vfIdx), measIdx_(measIdx), vf_(vf) {
    if (vf == nullptr) {
        throw "ActionOpen(NULL, ...) received no vfile pointer";
    }
    forward_ = 1;
}

// Opens nothing itself; it only makes sure that this writer is registered with the file. vf_ is
// borrowed: the destructor of ActionClose deletes the file, so this must not run after that.
bool ActionOpen::executeFunc(Writer& w) {
    if (!vf_->isRegisteredWriter(measIdx_, w.id())) {
        vf_->registerWriter(measIdx_, w.id());
        syslogx(LOG_DEBUG_152_P, "ActionOpen::execute() - attached writer late %.15s",
                vf_->fileName());
    }
    return true;
}

ActionClose::ActionClose(int measIdx, int vfIdx) : ActionVfIdx(0, 0, vfIdx), measIdx_(measIdx) {
    forward_ = 1;
    if (VirtualFile* vf = virtualFiles.get(measIdx, vfIdx)) {
        vf->invalidateFileInfo();
    } else {
        syslogx(LOG_ERR_152_P, "ActionClose::ActionClose() - vfile index %d/%d is invalid!",
                measIdx, vfIdx);
    }
}

// The file is removed and deleted even if no writer ever executed the action, so a close action
// must not be created and then dropped while the file is still needed.
ActionClose::~ActionClose() {
    if (VirtualFile* vf = virtualFiles.remove(measIdx_, vfIdx_)) {
        delete vf;
    } else {
        syslogx(LOG_ERR_152_P, "ActionClose::~ActionClose() - vfile index %d/%d is invalid!",
                measIdx_, vfIdx_);
    }
}

bool ActionClose::executeFunc(Writer& w) {
    return w.close(vfIdx_);
}

ActionFlushFile::ActionFlushFile(int vfIdx) : ActionVfIdx(0, 0, vfIdx) {
    // Replaces the default mask of 7; writers with neither of these type bits skip the action.
    mask_ = WRITER_TYPE_ZRF | WRITER_TYPE_USB;
    forward_ = 1;
}

bool ActionFlushFile::executeFunc(Writer& w) {
    return w.flush(vfIdx_);
}

ActionFlushDir::ActionFlushDir() : Action(0, 0) {
    mask_ = WRITER_TYPE_ZRF | WRITER_TYPE_USB;
    forward_ = 1;
}

bool ActionFlushDir::executeFunc(Writer& w) {
    return w.flushDir();
}

ActionFlushAll::ActionFlushAll() : Action(0, 0) {
    mask_ = WRITER_TYPE_ZRF | WRITER_TYPE_USB;
    forward_ = 1;
}

bool ActionFlushAll::executeFunc(Writer& w) {
    return w.flushAll();
}

// Copies the structure, not the text: with owned set, the drive pointer passes to this action, and
// the caller must not free it.
ActionFileCopy::ActionFileCopy(const CopyFile_t& copy) : Action(0, 0), copy_(copy) {
    mask_ = WRITER_TYPE_ZRF;
    forward_ = 1;
}

ActionFileCopy::~ActionFileCopy() {
    if (copy_.owned != 0) {
        delete[] copy_.drive;
    }
}

uint32_t ActionFileCopy::size() const {
    uint32_t n = sizeof(*this);
    if (copy_.owned != 0 && copy_.drive != nullptr) {
        n += static_cast<uint32_t>(strnlen(copy_.drive, COPY_DRIVE_MAX));
    }
    return n;
}

bool ActionFileCopy::executeFunc(Writer& w) {
    char* drive = copy_.drive;
    if (copy_.owned != 0 && copy_.drive != nullptr) {
        // The task outlives this action: it gets a copy of its own.
        const size_t len = strnlen(copy_.drive, COPY_DRIVE_MAX);
        // The trailing parentheses zero the array, which supplies the terminator that memcpy()
        // leaves out.
        drive = new (std::nothrow) char[len + 1]();
        if (drive == nullptr) {
            syslogx(LOG_ERR_P, "ActionFileCopy::execute() calloc returned a NULL pointer.");
            return false;
        }
        memcpy(drive, copy_.drive, len);
    }
    char name[24];
    // Indices 0 and 1 give the letter A, 2 and 3 give B.
    snprintf(name, sizeof name, "r_FileCpyTask%c", 'A' + w.measIdx() / 2);
    // The task captures values, not this, because the action may be gone before it runs. For the
    // same reason it gets drive, not c.drive.
    const CopyFile_t c = copy_;
    const int measIdx = w.measIdx();
    TASK_ID tid = TASK_ID_NULL;
    if (copyFileTask != nullptr) {
        CopyFileTask task = copyFileTask;
        tid = taskSpawn(name, COPY_TASK_PRIORITY, STORE_TASK_OPTIONS, COPY_TASK_STACK,
                        [task, c, measIdx, drive] {
                            task(c.outing, c.lap, c.absLap, c.fragment, measIdx, drive, c.owned);
                        });
    }
    // No task took over the text, so a copy made above is freed here; a drive the action does not
    // own is left alone. Success means only that the task was started.
    if (tid == TASK_ID_NULL) {
        if (drive != copy_.drive) {
            delete[] drive;
        }
        syslogx(LOG_ERR_P, "ActionFileCopy::execute(): start of %s task failed!", name);
        return false;
    }
    return true;
}

}  // namespace measure::store
