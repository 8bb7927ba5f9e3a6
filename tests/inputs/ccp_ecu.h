// A CCP 2.1 slave ECU on the simulated CAN bus, written from the protocol's frame layouts: CRO
// commands (byte 0 command code, byte 1 counter) are answered by CRMs [0xFF, return code, CTR,
// ...]; a memory image serves the WRITE_DAQ addresses; started DAQ lists send one DTO per ODT
// [PID, 7 data bytes] every period. Faults: a wrong counter, negative answers, silence.
#pragma once

#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "platform/kernel/kernel_can.h"

namespace ccptest {

// Plays the ECU side of CCP for tests. A transmitted CAN frame reaches onTx, which records the
// command, changes the DAQ state and queues an answer; pump hands out the queued answers and
// builds the DTOs of started lists from mem. Set the identifiers, lists and byte order first, then
// call attach, which sizes the per-list state and registers the object with the kernel. Call
// detach before the object goes, because the observer holds a plain pointer to it.
struct EcuDaq {
    uint8_t odts;  // DAQ list size
    uint8_t firstPid;
    uint32_t rawDtoId;  // bit 31: extended
};

class CcpEcu {
  public:
    uint8_t intf = 0;
    uint32_t croId = 0x700, crmId = 0x701;
    uint16_t station = 0x0039;
    bool motorola = false;
    std::vector<EcuDaq> lists;
    uint8_t mem[0x10000]{};
    uint32_t periodMs = 10;
    // Faults of the next answers.
    int wrongCtr = 0;
    // Goes down by one with each answer it spoils; while wrongCtr is above zero that fault goes
    // first and this count waits.
    int negative = 0;
    bool silent = false;
    bool dtoSilent = false;
    // What it saw: command codes in order, and the GET_DAQ_SIZE DTO identifiers.
    std::vector<uint8_t> commands;
    std::vector<uint32_t> dtoIdsAsked;
    uint16_t stationSeen = 0;
    uint8_t statusSet = 0xFF;

    struct Entry {
        uint8_t size;
        uint32_t addr;
    };
    // evt and presc are recorded for the tests to check; pump sends at periodMs whatever they
    // hold.
    struct ListState {
        std::map<uint8_t, std::map<uint8_t, Entry>> odt;  // odt -> element -> entry
        bool started = false;
        uint8_t lastOdt = 0;
        uint8_t evt = 0;
        uint16_t presc = 0;
    };
    std::vector<ListState> st;

    // st gets one fresh entry per list here, and pump indexes st by the size of lists, so lists
    // must not grow after this call.
    void attach() {
        st.assign(lists.size(), ListState{});
        kernelCanSetTxObserver(
            [](const CanFrame& f, void* ctx) { static_cast<CcpEcu*>(ctx)->onTx(f); }, this);
    }
    static void detach() { kernelCanSetTxObserver(nullptr, nullptr); }
    // One millisecond: answers first, then the DTOs that are due.
    void pump(uint64_t ms, std::vector<CanFrame>& out) {
        {
            // The lock covers pending_ alone, which onTx fills when a frame is sent.
            std::lock_guard<std::mutex> g(lock_);
            out.insert(out.end(), pending_.begin(), pending_.end());
            pending_.clear();
        }
        if (dtoSilent || ms % periodMs != 0) {
            return;
        }
        for (size_t l = 0; l < lists.size(); ++l) {
            if (!st[l].started) {
                continue;
            }
            // lastOdt is inclusive: with firstPid 0x10 and lastOdt 1 the DTOs carry PIDs 0x10 and
            // 0x11.
            for (uint8_t o = 0; o <= st[l].lastOdt; ++o) {
                CanFrame f = frame(lists[l].rawDtoId);
                f.data[0] = static_cast<uint8_t>(lists[l].firstPid + o);
                uint32_t pos = 1;
                for (auto& [e, en] : st[l].odt[o]) {
                    (void)e;
                    // Byte 0 holds the PID, so elements fill bytes 1 to 7 in element order and
                    // whatever exceeds them is cut; the mask wraps addresses into the 64 KiB
                    // image.
                    for (uint32_t k = 0; k < en.size && pos < 8; ++k) {
                        f.data[pos++] = mem[(en.addr + k) & 0xFFFF];
                    }
                }
                out.push_back(f);
            }
        }
    }
    bool anyStarted() const {
        for (auto& s : st) {
            if (s.started) {
                return true;
            }
        }
        return false;
    }
    CanFrame frame(uint32_t raw) const {
        CanFrame f;
        f.intf = intf;
        // 0x80012345 gives an extended frame with identifier 0x12345.
        f.ext = (raw >> 31) != 0;
        f.id = raw & 0x1FFFFFFFu;
        f.dlc = 8;
        f.len = 8;
        return f;
    }
    uint32_t get32(const uint8_t* p) const {
        return motorola
                   ? (uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3])
                   : (uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]);
    }
    int listOf(uint8_t n) const { return n < lists.size() ? n : -1; }

  private:
    std::mutex lock_;
    std::vector<CanFrame> pending_;
    uint8_t ptrList_ = 0, ptrOdt_ = 0, ptrElem_ = 0;

    void onTx(const CanFrame& f) {
        if (f.intf != intf || f.id != (croId & 0x1FFFFFFFu) || f.len < 2) {
            return;
        }
        const uint8_t* d = f.data;
        // Recorded before the silent check, so a test can count the commands of a master that gets
        // no answer.
        commands.push_back(d[0]);
        if (silent) {
            return;
        }
        CanFrame a = frame(crmId);
        a.data[0] = 0xFF;
        a.data[1] = 0x00;
        a.data[2] = d[1];
        switch (d[0]) {
            case 0x01:
                stationSeen = static_cast<uint16_t>(d[2] | d[3] << 8);
                break;
            case 0x0C:
                statusSet = d[2];
                break;
            case 0x14: {
                dtoIdsAsked.push_back(get32(d + 4));
                const int l = listOf(d[2]);
                if (l < 0) {
                    a.data[1] = 0x32;  // parameter out of range
                } else {
                    st[l] = ListState{};
                    a.data[3] = lists[l].odts;
                    a.data[4] = lists[l].firstPid;
                }
                break;
            }
            case 0x15:
                ptrList_ = d[2];
                ptrOdt_ = d[3];
                ptrElem_ = d[4];
                break;
            case 0x16: {
                const int l = listOf(ptrList_);
                if (l >= 0) {
                    // The pointer stays where SET_DAQ_PTR put it, so a second WRITE_DAQ without a
                    // new pointer replaces this element.
                    st[l].odt[ptrOdt_][ptrElem_] = Entry{d[2], get32(d + 4)};
                }
                break;
            }
            case 0x06: {
                const int l = listOf(d[3]);
                if (l >= 0) {
                    // Mode 1 starts the list, any other value stops it.
                    st[l].started = d[2] == 1;
                    st[l].lastOdt = d[4];
                    st[l].evt = d[5];
                    st[l].presc =
                        motorola ? uint16_t(d[6] << 8 | d[7]) : uint16_t(d[7] << 8 | d[6]);
                }
                break;
            }
            case 0x07:
                for (auto& s : st) {
                    s.started = false;
                }
                break;
            default:
                break;
        }
        // The command has already taken effect here; only its answer is spoiled. Counter 0x03
        // comes back as 0x58.
        if (wrongCtr > 0) {
            --wrongCtr;
            a.data[2] = static_cast<uint8_t>(d[1] + 0x55);
        } else if (negative > 0) {
            --negative;
            a.data[1] = 0x30;
        }
        std::lock_guard<std::mutex> g(lock_);
        pending_.push_back(a);
    }
};

}  // namespace ccptest
