// A simulated ABS unit on the simulated CAN bus: it answers the diagnostic client's frames on
// 0x701 with replies on 0x702 as the unit does, built with the transport's responder side
// (handshake with its own entropy, key derived with the client's entropy first, the error memory
// in 7-byte blocks). It can also stay silent, refuse, send all-zero frames, answer a wheel
// check only after a number of cycles, or (SCRIPTED) answer each request after the handshake
// with the next frame of a script.
#pragma once

#include <cstring>
#include <deque>
#include <vector>

#include "inputs/abs_diag.h"
#include "inputs/can_access.h"
#include "inputs/tinycan_internal.h"
#include "platform/kernel/kernel_can.h"

namespace abssim {

enum Mode { NORMAL, SILENT, REFUSE, ZEROS, SCRIPTED };

// One scripted answer: sent as it stands when `plain`, else as an encrypted reply of `type`.
struct Scripted {
    bool plain;
    uint8_t type;
    uint8_t data[8];
};

struct Reply {
    int dueCycle;
    uint8_t data[8];
};

struct Unit {
    Mode mode = NORMAL;
    ttc_context_t* ctx = nullptr;
    int phase = 0;  // 0 idle, 1 asked for entropy, 2 connected
    uint8_t entropy[8] = {};
    uint8_t count = 0;
    std::vector<uint8_t> stream;  // version bytes and entries, sent after the header
    size_t streamPos = 0;
    int wheelDelay = 0;  // cycles before a wheel check is answered
    int cycle = 0;
    std::deque<Reply> out;
    std::vector<std::vector<uint8_t>> requests;  // decrypted requests (header and payload)
    std::deque<Scripted> script;                 // SCRIPTED: the answers still to give
};

inline Unit g_unit;

inline void reply(uint8_t type, const uint8_t payload[7], int delay = 0) {
    Reply r{g_unit.cycle + delay, {}};
    std::memcpy(r.data + 1, payload, 7);
    ttcSendReply(type, g_unit.ctx, r.data);
    g_unit.out.push_back(r);
}

inline void plain(const uint8_t data[8]) {
    Reply r{g_unit.cycle, {}};
    std::memcpy(r.data, data, 8);
    g_unit.out.push_back(r);
}

inline void onFrame(const CanFrame& f, void*) {
    if (f.id != 0x701 || f.len != 8) {
        return;
    }
    Unit& u = g_unit;
    if (u.mode == SILENT) {
        return;
    }
    if (u.mode == ZEROS) {
        const uint8_t z[8] = {};
        plain(z);
        return;
    }
    uint8_t fr[8];
    std::memcpy(fr, f.data, 8);
    bool zero = true;
    for (uint8_t b : fr) {
        zero = zero && b == 0;
    }
    if (zero) {
        ttcInitContext(u.ctx);
        u.phase = 1;
        const uint8_t hello[8] = {0x5A, 1, 2, 3, 4, 5, 6, 7};
        plain(hello);
        return;
    }
    if (u.phase == 1) {
        xteaGenerateEntropy(u.entropy);
        plain(u.entropy);
        // The client's entropy first, the unit's second: the client's key.
        xteaDeriveKey(u.ctx->keyText, fr, u.entropy, u.ctx->key);
        u.ctx->encrypt = 1;
        u.phase = 2;
        return;
    }
    const int type = ttcRecCmd(u.ctx, fr);
    u.requests.emplace_back(fr, fr + 8);
    if (u.mode == SCRIPTED) {
        if (u.script.empty()) {
            return;
        }
        const Scripted a = u.script.front();
        u.script.pop_front();
        if (a.plain) {
            plain(a.data);
        } else {
            reply(a.type, a.data + 1);
        }
        return;
    }
    uint8_t p[7] = {};
    if (type == 1) {
        reply(u.mode == REFUSE ? 3 : 2, p);
    } else if (type == 2 && fr[1] == 0x11) {
        p[0] = u.count;
        p[1] = 0x12;
        p[2] = 0x34;  // PCC 0x1234
        p[3] = 0xAB;
        p[4] = 0xCD;
        p[5] = 0xEF;
        p[6] = 0x01;  // BB number 0xABCDEF01
        u.streamPos = 0;
        reply(2, p);
    } else if (type == 3 && fr[1] == 0x11) {
        for (int i = 0; i < 7 && u.streamPos < u.stream.size(); ++i) {
            p[i] = u.stream[u.streamPos++];
        }
        reply(2, p);
    } else if (type == 2 && fr[1] == 0x30) {
        reply(2, p, u.wheelDelay);
    } else if (type == 2) {
        reply(2, p);
    }
}

// A fresh unit with a key text (the client's must be the same).
inline void start(const char* keyText, const char* connectText) {
    if (g_unit.ctx != nullptr) {
        ttcDeleteContext(g_unit.ctx);
    }
    g_unit = Unit{};
    g_unit.ctx = ttcCreateContext(connectText, keyText, 1);
    kernelCanSetTxObserver(onFrame, nullptr);
}

// An error memory of count entries: entry i has ID 0x0100 + i and operating time raw 1030.
inline void errorMemory(uint8_t count) {
    Unit& u = g_unit;
    u.count = count;
    u.stream = {1, 2, 3, 4, 5, 6};
    for (uint8_t i = 0; i < count; ++i) {
        const uint8_t e[24] = {0x01, i, 7, 3, 0x00, 0x10, 0x00, 0x05, 0xDE, 0xAD, 0xBE, 0xEF,
                               0,    0, 0, 9, 0x04, 0x06, 0x0B, 0xB8, 0x42, 40,   150,  160};
        u.stream.insert(u.stream.end(), e, e + 24);
    }
}

// One 10 ms cycle: the menu side, the client, then the unit's replies that fall due reach the
// client through the bus and the 1 ms drain.
inline void cycle() {
    absdiag_intf_10ms();
    absq9_diag_10ms();
    Unit& u = g_unit;
    while (!u.out.empty() && u.out.front().dueCycle <= u.cycle) {
        CanFrame f{};
        f.intf = 0;
        f.id = 0x702;
        f.len = 8;
        f.dlc = 8;
        std::memcpy(f.data, u.out.front().data, 8);
        u.out.pop_front();
        kernelCanInject(f);
        canPoll_1ms();
    }
    ++u.cycle;
}

}  // namespace abssim
