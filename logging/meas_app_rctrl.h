// Remote control of logging: another process of the unit announces PC tools connecting and
// disconnecting on "/MeasAppRCTRL_RX" (5 bytes: command, IPv4 host first octet first) and reads
// the reply (5 bytes: 0 success, 0xFF failure) on "/MeasAppRCTRL_TX". The queues are the trust
// boundary: they are created readable and writable by the unit's own user only. The remote-lost
// task supervises the tool's host with pings and restarts or re-creates logging when it is lost.
#pragma once

#include <cstdint>

inline constexpr const char* MEAS_RCTRL_RX = "/MeasAppRCTRL_RX";
inline constexpr const char* MEAS_RCTRL_TX = "/MeasAppRCTRL_TX";
inline constexpr int MEAS_RCTRL_MSG_LEN = 5;
inline constexpr uint8_t MEAS_REPLY_OK = 0;
inline constexpr uint8_t MEAS_REPLY_ERROR = 0xFF;

extern uint32_t remotectrl_lost_ip;
extern uint8_t remotectrl_retry_ctr;
extern uint8_t remotectrl_remotestart_lock;
extern uint8_t remotectrl_remoteinit_lock;
extern uint8_t meas_app_remotestop_active;

// The ping of the supervised host: 0 when it answered within timeoutMs, else an errno value
// (ETIMEDOUT when the ping ended by its own time-out). Tests replace it.
using MeasRctrlPinger = int (*)(uint32_t hostIp, int timeoutMs);
void meas_app_rctrl_setPinger(MeasRctrlPinger pinger);
// Whether an XCP master is connected (null: never).
void meas_app_rctrl_setXcpPresent(uint8_t (*xcpMasterPresent)());

uint8_t meas_app_remotedestroy(uint32_t host);
bool meas_app_remotedestroy_busy();
uint8_t meas_app_remotestop(uint32_t host);
bool meas_app_remotestop_busy();
uint8_t meas_app_remotestart();
uint8_t meas_app_remoteinit();
uint8_t meas_app_remoteTransfer(uint32_t host);
bool meas_app_remoteTransferBusy();
void meas_app_remotefaststop();

// One command as the listener serves it; the reply byte or -1 when the command has no reply.
int remotectrl_serveCommand(const uint8_t* msg);
