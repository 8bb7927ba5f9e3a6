// An XCP-on-CAN slave on the simulated bus, written from the protocol's packet layouts: one
// command packet per frame, positive answers [0xFF, ...], error packets [0xFE, code]; dynamic
// DAQ lists (FREE_DAQ, ALLOC_DAQ, ALLOC_ODT, ALLOC_ODT_ENTRY), SET_DAQ_PTR/WRITE_DAQ with the
// entry pointer moving on by itself, selected lists started by START_STOP_SYNCH, absolute PIDs
// from firstPid on; DTOs [PID, data] from a memory image every period.
#pragma once

#include <map>
#include <mutex>
#include <vector>

#include "platform/kernel/kernel_can.h"

namespace xcptest {

// Commands arrive in onTx() through the transmit observer, change the lists and leave one answer
// each in pending_. The test's clock calls pump(), which hands over these answers and adds the
// data packets that are due. lock_ guards pending_, the queue between the two sides.
class XcpCanSlave {
  public:
    // Raw identifiers with bit 31 as the extended flag, as frame() splits them. Answers and data
    // share one identifier by default, so the first byte alone tells them apart: 0xFF or 0xFE
    // against a PID from firstPid on.
    uint32_t cmdId = 0x600, resId = 0x601, dtoId = 0x601;
    uint8_t firstPid = 0x20;
    uint8_t mem[0x10000]{};
    uint32_t periodMs = 10;
    std::map<uint8_t, int> errorsFor;  // command code -> error packets still to give
    bool dtoSilent = false;
    // Both records are filled before an error is chosen, so refused commands and their repeats
    // count too; an index means the same command in both.
    std::vector<uint8_t> commands;
    std::vector<std::vector<uint8_t>> packets;

    struct Entry {
        uint8_t size;
        uint32_t addr;
    };
    struct List {
        std::vector<std::vector<Entry>> odts;
        bool selected = false, running = false;
        uint8_t pid = 0;
    };
    std::vector<List> lists;

    // The observer keeps a bare pointer to this object, so detach() has to run before the slave is
    // destroyed.
    void attach() {
        kernelCanSetTxObserver(
            [](const CanFrame& f, void* c) { static_cast<XcpCanSlave*>(c)->onTx(f); }, this);
    }
    static void detach() { kernelCanSetTxObserver(nullptr, nullptr); }
    void pump(uint64_t ms, std::vector<CanFrame>& out) {
        {
            std::lock_guard<std::mutex> g(lock_);
            out.insert(out.end(), pending_.begin(), pending_.end());
            pending_.clear();
        }
        // Answers have already gone out at this point, so dtoSilent stops the data but not the
        // command dialogue. With periodMs 10, data comes at 30 ms and not at 35; periodMs must not
        // be 0.
        if (dtoSilent || ms % periodMs != 0) {
            return;
        }
        for (auto& l : lists) {
            if (!l.running) {
                continue;
            }
            // One frame per ODT, its PID counted up from the list's first. Entries are packed
            // without gaps after the PID: sizes 4, 2 and 1 fill bytes 1 to 7 exactly, and anything
            // beyond byte 7 is cut off.
            for (size_t o = 0; o < l.odts.size(); ++o) {
                CanFrame f = frame(dtoId);
                f.data[0] = static_cast<uint8_t>(l.pid + o);
                uint32_t pos = 1;
                for (auto& e : l.odts[o]) {
                    for (uint32_t k = 0; k < e.size && pos < 8; ++k) {
                        f.data[pos++] = mem[(e.addr + k) & 0xFFFF];
                    }
                }
                out.push_back(f);
            }
        }
    }
    CanFrame frame(uint32_t raw) const {
        CanFrame f;
        f.ext = (raw >> 31) != 0;
        f.id = raw & 0x1FFFFFFFu;
        f.dlc = 8;
        f.len = 8;
        return f;
    }

  private:
    std::mutex lock_;
    std::vector<CanFrame> pending_;
    // Set by SET_DAQ_PTR and used by the WRITE_DAQ packets after it, so the order of these
    // commands matters.
    uint16_t ptrDaq_ = 0;
    uint8_t ptrOdt_ = 0, ptrEntry_ = 0;

    static uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
    void onTx(const CanFrame& f) {
        // Other traffic on the bus gets no answer. The length check comes before the command byte
        // is read.
        if (f.id != (cmdId & 0x1FFFFFFFu) || f.len < 1) {
            return;
        }
        const uint8_t* d = f.data;
        commands.push_back(d[0]);
        packets.emplace_back(d, d + f.len);
        CanFrame a = frame(resId);
        a.data[0] = 0xFF;
        auto it = errorsFor.find(d[0]);
        // A forced error returns before the switch, so the command has no effect on the lists and
        // the master has to repeat it.
        if (it != errorsFor.end() && it->second > 0) {
            --it->second;
            a.data[0] = 0xFE;
            a.data[1] = 0x22;  // ERR_OUT_OF_RANGE
            push(a);
            return;
        }
        bool bad = false;
        switch (d[0]) {
            case 0xFF:  // CONNECT: resources, COMM_MODE_BASIC (Intel), MAX_CTO 8, MAX_DTO 8
                a.data[1] = 0x04;
                a.data[2] = 0x00;
                a.data[3] = 8;
                a.data[4] = 8;
                a.data[6] = 1;
                a.data[7] = 1;
                break;
            // DISCONNECT stops the lists but keeps their layout; only FREE_DAQ (0xD6) or a new
            // ALLOC_DAQ (0xD5) discards it.
            case 0xFE:
                for (auto& l : lists) {
                    l.running = l.selected = false;
                }
                break;
            case 0xD6:
                lists.clear();
                break;
            case 0xD5:
                lists.assign(le16(d + 2), List{});
                break;
            case 0xD4:
                bad = le16(d + 2) >= lists.size();
                if (!bad) {
                    lists[le16(d + 2)].odts.resize(d[4]);
                }
                break;
            case 0xD3:
                // The list number is tested first, since the second test already indexes with it.
                // New entries have size 0 and add no data until WRITE_DAQ fills them.
                bad = le16(d + 2) >= lists.size() || d[4] >= lists[le16(d + 2)].odts.size();
                if (!bad) {
                    lists[le16(d + 2)].odts[d[4]].resize(d[5]);
                }
                break;
            case 0xE2:
                ptrDaq_ = le16(d + 2);
                ptrOdt_ = d[4];
                ptrEntry_ = d[5];
                bad = ptrDaq_ >= lists.size() || ptrOdt_ >= lists[ptrDaq_].odts.size();
                break;
            case 0xE1: {
                // The whole pointer is checked again, because SET_DAQ_PTR stores it even when it
                // answers with an error, and because the step after each write can move it past
                // the last entry.
                bad = ptrDaq_ >= lists.size() || ptrOdt_ >= lists[ptrDaq_].odts.size() ||
                      ptrEntry_ >= lists[ptrDaq_].odts[ptrOdt_].size();
                if (!bad) {
                    const uint32_t addr = uint32_t(d[4]) | uint32_t(d[5]) << 8 |
                                          uint32_t(d[6]) << 16 | uint32_t(d[7]) << 24;
                    lists[ptrDaq_].odts[ptrOdt_][ptrEntry_++] = Entry{d[2], addr};
                }
                break;
            }
            // SET_DAQ_LIST_MODE only checks the list number; its event channel and prescaler are
            // not used, as periodMs sets the pace for all lists.
            case 0xE0:
                bad = le16(d + 2) >= lists.size();
                break;
            case 0xDE: {
                const uint16_t n = le16(d + 2);
                bad = n >= lists.size();
                if (!bad) {
                    // The first PID is firstPid plus the ODTs of all lists before this one: if
                    // list 0 has two ODTs it gets 0x20 and list 1 gets 0x22. The answer passes it
                    // to the master.
                    uint8_t pid = firstPid;
                    for (uint16_t k = 0; k < n; ++k) {
                        pid = static_cast<uint8_t>(pid + lists[k].odts.size());
                    }
                    lists[n].pid = pid;
                    // Mode 2 only selects the list; it starts to send with START_STOP_SYNCH
                    // (0xDD). Any other mode takes the selection back.
                    lists[n].selected = d[1] == 2;
                    a.data[1] = pid;
                }
                break;
            }
            case 0xDD:
                for (auto& l : lists) {
                    // Mode 1 starts just the selected lists, whereas mode 0 stops all of them,
                    // selected or not.
                    if (d[1] == 1 && l.selected) {
                        l.running = true;
                    }
                    if (d[1] == 0) {
                        l.running = false;
                    }
                }
                break;
            // Commands without a case of their own, such as 0xFD, get the plain positive answer.
            default:
                break;
        }
        if (bad) {
            a.data[0] = 0xFE;
            a.data[1] = 0x22;
        }
        push(a);
    }
    void push(const CanFrame& a) {
        std::lock_guard<std::mutex> g(lock_);
        pending_.push_back(a);
    }
};

}  // namespace xcptest
