// The unit's two CAN interfaces bridged to SocketCAN interfaces of the host (for example vcan0
// and vcan1), for hosts that have them: the host setting UNIT_CAN_BUS="socketcan:IF0,IF1".
// Classic and FD frames pass both ways; the unit's interface i is the i-th host interface.
#pragma once

#include <string>

#include "platform/kernel/candump.h"

class CanBusSocketCan {
  public:
    CanBusSocketCan() = default;
    ~CanBusSocketCan();
    CanBusSocketCan(const CanBusSocketCan&) = delete;
    CanBusSocketCan& operator=(const CanBusSocketCan&) = delete;

    // setting: "socketcan:IF0[,IF1]"; false with a reason (a host without the CAN socket
    // family says so).
    bool open(const std::string& setting, std::string* error);
    void close();
    bool send(const CanFrame& f);
    // 1 and a frame of a host interface, 0 on time-out, -1 on a socket error.
    int receive(CanFrame* f, int timeoutMs);

  private:
    int fd_[2] = {-1, -1};
};
