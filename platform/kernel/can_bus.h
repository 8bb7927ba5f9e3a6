// The simulated CAN bus between processes: every frame is one datagram holding its candump log
// line, sent to a multicast group on the loopback interface (time to live 0, so nothing leaves
// the machine). Every process that joins the same port is a node of the same bus: units, the
// frame player and recorder of tools/, tests. A node does not receive its own datagrams.
//
// The bus is named by a host setting of the form "udp:PORT" (or the bare port number); the two
// interfaces of a unit are the "can0" and "can1" lines of that one bus.
//
// A node's datagrams end with " #N", N counting its datagrams from 1, so that a receiver counts
// the datagrams of each sender that never arrived (a full receive buffer drops them). A
// datagram without the count (a sender that does not number its lines) is taken as it is.
// The receive buffer is sized for two fully loaded 1 Mbit/s buses over a stall of the reader.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "platform/kernel/candump.h"

class CanBusUdp {
  public:
    CanBusUdp() = default;
    ~CanBusUdp();
    CanBusUdp(const CanBusUdp&) = delete;
    CanBusUdp& operator=(const CanBusUdp&) = delete;

    // Joins the bus of the setting; false with a reason.
    bool open(const std::string& setting, std::string* error);
    bool isOpen() const { return rx_ >= 0; }
    void close();
    // Sends one frame as a line stamped with the unit's calendar time; false when the datagram
    // could not be sent.
    bool send(const CanFrame& f);
    // Sends a record with its own time stamp (the player keeps the log's times).
    bool sendRecord(const CanLogRecord& rec);
    // Sends a line as it is, without a count.
    bool sendLine(const std::string& line);
    // Waits up to timeoutMs for a datagram of another node: 1 and the frame, 0 on time-out,
    // -2 for a datagram that is no frame line (its text in *bad), -1 on a socket error.
    int receive(CanLogRecord* rec, int timeoutMs, std::string* bad = nullptr);

    // Datagrams of other nodes that never arrived, by the gaps in their counts.
    uint64_t lost() const { return lost_.load(); }
    // The receive buffer the host granted, bytes.
    int receiveBufferBytes() const { return rcvbuf_; }

  private:
    void countSequence(uint64_t sender, uint32_t seq);

    std::map<uint64_t, uint32_t> next_;  // sender (address, port) -> next count expected
    std::atomic<uint64_t> lost_{0};
    uint32_t sent_ = 0;
    int rcvbuf_ = 0;
    int rx_ = -1;
    int tx_ = -1;
    unsigned short port_ = 0;
    unsigned short txPort_ = 0;
};

// The setting's port; 0 when the text names none.
unsigned short canBusPort(const std::string& setting);
// The receive buffer two full 1 Mbit/s buses need, bytes.
int canBusReceiveBufferWanted();
