// Test knobs of the register models. fpgaKnobsReset restores the power-on state:
// identity core ID 0x6B6C3131 "kl11", version 0x10000123 (1.00.00), ident number 0x00000001;
// time-sync core ID 0x5453594E "TSYN", version 0x103005A3 (1.03.00), sync state 1 (no signal),
// counters 0, time offset 0, control, interrupt enable and source 0.
#pragma once

#include <cstdint>

void fpgaKnobsReset();

void fpgaKnobEcfv(uint32_t id, uint32_t version, uint32_t identNumber);
void fpgaKnobTsynIdent(uint32_t id, uint32_t version);

struct TsynSyncFields {
    unsigned state = 1;    // 0 unknown, 1 no signal, 2 sync signal, 3 full sync
    bool extSync = false;  // synchronised by the external signal
    bool pinLevel = false;
    unsigned qualitySync = 0;  // 0..15
    bool signal = false;       // signal present
    bool shortCircuit = false;
    unsigned qualitySignal = 0;  // 0..63
};
void fpgaKnobTsynSync(const TsynSyncFields& fields);
void fpgaKnobTsynStatusWord(uint32_t status);  // the whole status register
void fpgaKnobTsynErrors(uint32_t glitches, uint32_t gapErrors);
void fpgaKnobTsynNextGap(uint32_t nextGapTimestamp);  // what register 0x20 reads
void fpgaKnobTsynLatched(uint32_t timestamp);         // what register 0x14 reads

// The time stamp is rtosMonoNs() / 100000 plus an offset in 100 us units.
void fpgaKnobTsynOffset(int64_t offset100us);  // sets the offset
void fpgaKnobTsynJump(int64_t delta100us);     // adds to it (a jump of the measurement time)

// A sync pulse: latches the time stamp into 0x14; when interrupt enable bit 1 is set, sets
// bit 1 of the interrupt source and raises interrupt 63 (a message into the queue connected
// through service 2695). True when the interrupt was raised.
bool fpgaKnobTsynSyncPulse();

// One live base tick of the board. A core in master mode (control bit 1) gives a sync pulse
// every UNIT_TSYN_PULSE_MS milliseconds (host setting, default 1000; 0: never).
void fpgaTsynBaseTick();
