#include "bus/sernet_man.h"

#include <cstring>

#include "bus/bus_wire.h"
#include "bus/comint.h"
#include "frame/appl_param.h"
#include "frame/syslogx.h"
#include "platform/rtos/rtos.h"

namespace {

struct sender_list_t {
    dynkomm_fifo_t* first;
    SEM_ID lock;
};
sender_list_t sender_online[SERNET_RASTERS];
sender_list_t sender_offline[SERNET_RASTERS];

sender_list_t* listOf(const dynkomm_fifo_t* fifo) {
    if (fifo->raster >= SERNET_RASTERS) {
        return nullptr;
    }
    return (fifo->flags & DYNKOMM_FLAG_QUEUE) != 0 ? &sender_offline[fifo->raster]
                                                   : &sender_online[fifo->raster];
}

const char* modeName(const dynkomm_fifo_t* fifo) {
    return (fifo->flags & DYNKOMM_FLAG_QUEUE) != 0 ? "offline" : "online";
}

dynkomm_fifo_t* createSource(uint32_t handle, uint16_t src_pid, uint32_t peer_handle,
                             uint16_t dst_pid, uint16_t raster, uint16_t slots, uint16_t slot_size,
                             uint16_t flags) {
    dynkomm_fifo_t* f =
        dynkomm_fifo_create(handle, src_pid, peer_handle, dst_pid, raster, slots, slot_size, flags);
    if (f != nullptr) {
        SerNet_man_start_sending(f);
    }
    return f;
}

dynkomm_fifo_t* createSink(uint32_t handle, uint16_t src_pid, uint16_t raster, uint16_t slots,
                           uint16_t slot_size, uint16_t flags) {
    return dynkomm_fifo_create(handle, src_pid, handle, app_pid, raster, slots, slot_size, flags);
}

const dynkomm_path_ops_t path_ops = {createSource, createSink, SerNet_man_stop_sending,
                                     SerNet_man_release_fifo};

// The completion of a path request, through the own command queue.
bool sendCompletion(uint16_t own_pid, uint32_t completion, uint32_t context, uint32_t fifo_ref,
                    uint32_t consumer_ref) {
    uint8_t msg[COMINT_HDR_SIZE + 16] = {};
    comint_hdr_set(msg, CI_RETURN_FUNC, 16, own_pid, own_pid, fifo_ref, completion);
    uint8_t* p = msg + COMINT_HDR_SIZE;
    bus_put32(p, context);
    bus_put32(p + 4, fifo_ref);
    bus_put32(p + 8, consumer_ref);
    bus_put16(p + 12, own_pid);
    return comint_put_cmd(msg, 1) == 1;
}

}  // namespace

uint32_t dynkomm_openpath(uint16_t own_pid, uint16_t requester_pid, uint16_t sample_size,
                          uint16_t raster, uint16_t slots, uint16_t queue_flag, uint32_t completion,
                          uint32_t context) {
    uint16_t slot_size = static_cast<uint16_t>((sample_size + 3u) & ~3u);
    uint16_t flags = queue_flag != 0 ? DYNKOMM_FLAG_QUEUE : 0;
    if (requester_pid == own_pid && own_pid == app_pid) {
        // The local FIFO is named by a FIFO handle: the reference handed out resolves only to
        // this live FIFO.
        uint32_t handle = dynkomm_get_magic();
        dynkomm_fifo_t* f = handle != 0
                                ? dynkomm_fifo_create_local(handle, raster, slots, slot_size, flags)
                                : nullptr;
        if (f == nullptr) {
            if (handle != 0) {
                dynkomm_free_magic_direct(handle);
            }
            sendCompletion(own_pid, completion, context, 0, 0);
            return 0;
        }
        if (!sendCompletion(own_pid, completion, context, handle, handle)) {
            dynkomm_fifo_free(handle);
            return 0;
        }
        return handle;
    }
    if (requester_pid == own_pid) {
        dynkomm_error(DYNKOMM_ERR_LOCAL_PATH_PID, nullptr);
        return 0;
    }
    // Paths to other PIDs are opened by the network transport's half of the path manager;
    // until it is part of the build, such a request ends in a failed completion.
    sendCompletion(own_pid, completion, context, 0, 0);
    return 0;
}

void dynkomm_closepath(uint16_t own_pid, dynkomm_fifo_t* fifo, uint16_t requester_pid) {
    if (fifo == nullptr) {
        return;
    }
    if (requester_pid == own_pid) {
        if (fifo->marker.load(std::memory_order_acquire) != DYNKOMM_MARKER_ALIVE ||
            !dynkomm_fifo_free(fifo->own_handle)) {
            syslogx(LOG_ERR_P, "dynkomm_closepath() fifo f %X already freed?",
                    static_cast<unsigned>(reinterpret_cast<uintptr_t>(fifo)));
        }
        return;
    }
    if (!SerNet_man_stop_sending(fifo)) {
        syslogx(LOG_ERR_P,
                "dynkomm_close_SerNet_path(): tried to stop not listed fifo 0x%08X, pid 0x%02X",
                fifo->own_handle, requester_pid);
    } else {
        SerNet_man_release_fifo(fifo);
    }
}

void dynkomm_tidy_up(uint8_t* msg) {
    SYSLOGX_FLOOD(LOG_WARN_P, "dynkomm_tidy_up(): mem leak:  fifo will remain 0x%08x",
                  bus_get32(msg + COMINT_OFS_PREF));
}

void SerNet_man_ini() {
    for (uint32_t r = 0; r < SERNET_RASTERS; r++) {
        sender_online[r].first = nullptr;
        if (sender_online[r].lock == nullptr) {
            sender_online[r].lock = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
        }
        if (sender_online[r].lock == nullptr) {
            syslogx(LOG_ERR_P, "SerNet_man_ini: SemMCreate() has failed on raster-idx 0x%lx online",
                    static_cast<unsigned long>(r));
            return;
        }
        sender_offline[r].first = nullptr;
        if (sender_offline[r].lock == nullptr) {
            sender_offline[r].lock = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
        }
        if (sender_offline[r].lock == nullptr) {
            syslogx(LOG_ERR_P,
                    "SerNet_man_ini: SemMCreate() has failed on raster-idx 0x%lx offline",
                    static_cast<unsigned long>(r));
            return;
        }
    }
    dynkomm_set_path_ops(&path_ops);
    ci_register_handler(0x1100, dynkomm_tidy_up);
}

void SerNet_man_start_sending(dynkomm_fifo_t* fifo) {
    sender_list_t* l = listOf(fifo);
    if (l == nullptr || l->lock == nullptr) {
        return;
    }
    if (semTake(l->lock, WAIT_FOREVER) != OK) {
        syslogx(LOG_ERR_P, "SerNet_man_start_sending: semTake() has failed on raster-idx 0x%lx %s",
                static_cast<unsigned long>(fifo->raster), modeName(fifo));
        return;
    }
    fifo->next = l->first;
    l->first = fifo;
    semGive(l->lock);
}

bool SerNet_man_stop_sending(dynkomm_fifo_t* fifo) {
    if (fifo == nullptr) {
        return false;
    }
    sender_list_t* l = listOf(fifo);
    if (l == nullptr || l->lock == nullptr) {
        return false;
    }
    if (semTake(l->lock, WAIT_FOREVER) != OK) {
        syslogx(LOG_ERR_P, "SerNet_man_stop_sending: semTake() has failed on raster-idx 0x%lx %s",
                static_cast<unsigned long>(fifo->raster), modeName(fifo));
        return false;
    }
    bool found = false;
    for (dynkomm_fifo_t** link = &l->first; *link != nullptr; link = &(*link)->next) {
        if (*link == fifo) {
            *link = fifo->next;
            fifo->next = nullptr;
            found = true;
            break;
        }
    }
    semGive(l->lock);
    return found;
}

bool SerNet_man_release_fifo(dynkomm_fifo_t* fifo) {
    return dynkomm_fifo_release(fifo);
}

void SerNet_man_1s() {}

bool sernet_man_fifo_prepare_sink(uint32_t handle) {
    return dynkomm_fifo_prepare(handle);
}

dynkomm_fifo_t* sernet_man_fifo_create_source(uint32_t peer_handle, uint32_t own_handle,
                                              uint16_t src_pid, uint16_t dst_pid, uint16_t raster,
                                              uint16_t slot_size, uint16_t flags) {
    uint16_t slots = (flags & DYNKOMM_FLAG_QUEUE) != 0 ? dynkomm_offline_slots(raster) : 4;
    return createSource(own_handle, src_pid, peer_handle, dst_pid, raster, slots, slot_size, flags);
}

bool sernet_man_fifo_delete_source(dynkomm_fifo_t* fifo) {
    return fifo != nullptr && SerNet_man_stop_sending(fifo);
}

bool sernet_man_fifo_delete_sink(dynkomm_fifo_t* fifo) {
    return SerNet_man_release_fifo(fifo);
}

uint32_t SerNet_man_sending_count() {
    uint32_t n = 0;
    for (auto* lists : {sender_online, sender_offline}) {
        for (uint32_t r = 0; r < SERNET_RASTERS; r++) {
            if (lists[r].lock == nullptr) {
                continue;
            }
            semTake(lists[r].lock, WAIT_FOREVER);
            for (dynkomm_fifo_t* f = lists[r].first; f != nullptr; f = f->next) {
                n++;
            }
            semGive(lists[r].lock);
        }
    }
    return n;
}
