#!/usr/bin/python3
"""A small XCP-on-UDP master, built from the protocol's packet layout (Intel byte order,
XCP-on-Ethernet header LEN/CTR), used by the XCP system test against the real unit process.

Usage: xcp_master.py SCENARIO PORT PID LOGFILE [UNITPID]
Prints "PASS <scenario>" and exits 0 when every check of the scenario held."""

import binascii
import os
import signal
import socket
import struct
import sys
import time

ERR = {0x00: "SYNCH", 0x10: "BUSY", 0x20: "UNKNOWN", 0x21: "SYNTAX", 0x22: "OUT_OF_RANGE",
       0x23: "WRITE_PROTECTED", 0x24: "ACCESS_DENIED", 0x25: "ACCESS_LOCKED",
       0x26: "PAGE_NOT_VALID", 0x27: "MODE_NOT_VALID", 0x28: "SEGMENT_NOT_VALID",
       0x29: "SEQUENCE", 0x30: "MEMORY_OVERFLOW", 0x31: "GENERIC"}

WORK = 0x20000  # working page of the calibration area
SIGNAL = 0x40000  # signal page


class XcpError(Exception):
    pass


class Master:
    def __init__(self, port, pid, host="127.0.0.1"):
        self.addr = (host, port)
        self.pid = pid
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.ctr = 0
        self.dtos = []  # (arrival time, datagram length, CTR, packet)
        self.ctos = []  # (CTR, packet)
        self.last_command = 0.0

    def va(self, addr24):
        return (self.pid << 24) | addr24

    def send(self, packet):
        self.ctr = (self.ctr + 1) & 0xFFFF
        self.sock.sendto(struct.pack("<HH", len(packet), self.ctr) + packet, self.addr)
        self.last_command = time.monotonic()

    def _receive(self, timeout):
        self.sock.settimeout(timeout)
        try:
            data, _ = self.sock.recvfrom(65536)
        except socket.timeout:
            return False
        now = time.monotonic()
        off = 0
        while off + 4 <= len(data):
            length, ctr = struct.unpack_from("<HH", data, off)
            packet = data[off + 4:off + 4 + length]
            off += 4 + length
            if packet and packet[0] >= 0xFC:
                self.ctos.append((ctr, packet))
            else:
                self.dtos.append((now, len(data), ctr, packet))
        return True

    def response(self, timeout=2.0):
        end = time.monotonic() + timeout
        while not self.ctos:
            left = end - time.monotonic()
            if left <= 0 or not self._receive(left):
                if not self.ctos:
                    return None
        return self.ctos.pop(0)

    def collect(self, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            self._receive(max(0.001, end - time.monotonic()))

    def raw(self, packet, timeout=2.0):
        self.send(packet)
        r = self.response(timeout)
        return None if r is None else r[1]

    def cmd(self, packet):
        r = self.raw(packet)
        if r is None:
            raise XcpError("no answer to %s" % packet.hex())
        if r[0] == 0xFE:
            raise XcpError("error 0x%02x (%s) to %s" % (r[1], ERR.get(r[1], "?"), packet.hex()))
        return r

    def error_of(self, packet):
        r = self.raw(packet)
        if r is None or r[0] != 0xFE:
            raise XcpError("expected an error for %s, got %s" % (packet.hex(), r and r.hex()))
        return r[1]

    # Commands
    def connect(self):
        self.send(bytes([0xFF, 0x00]))
        return self.response()

    def disconnect(self):
        return self.cmd(bytes([0xFE]))

    def set_mta(self, addr24, ext=0, raw=None):
        a = raw if raw is not None else self.va(addr24)
        return self.cmd(struct.pack("<BBBBI", 0xF6, 0, 0, ext, a))

    def upload(self, n):
        return self.cmd(bytes([0xF5, n]))[1:]

    def short_upload(self, addr24, n):
        return self.cmd(struct.pack("<BBBBI", 0xF4, n, 0, 0, self.va(addr24)))[1:]

    def download(self, data):
        return self.cmd(bytes([0xF0, len(data)]) + data)

    def short_download(self, addr24, data):
        return self.cmd(struct.pack("<BBBBI", 0xED, len(data), 0, 0, self.va(addr24)) + data)

    def checksum(self, size):
        r = self.cmd(struct.pack("<BBBBI", 0xF3, 0, 0, 0, size))
        return r[1], struct.unpack_from("<I", r, 4)[0]

    def get_id(self, kind):
        r = self.cmd(bytes([0xFA, kind]))
        n = struct.unpack_from("<I", r, 4)[0]
        return r[1], r[8:8 + n]

    def set_cal_page(self, mode, page):
        return self.cmd(bytes([0xEB, mode, 0, page]))

    def get_cal_page(self, mode):
        return self.cmd(bytes([0xEA, mode, 0]))[3]

    def user(self, service, args=b""):
        r = self.cmd(struct.pack("<BBH", 0xF1, 0x20, service) + args)
        return r[1]

    def diag_read(self, service):
        n = self.user(service)
        return n, self.upload(n) if n else b""


def check(cond, what):
    if not cond:
        raise XcpError("check failed: " + what)


LOG_START = {}


def wait_log(path, text, limit):
    """Waits for text in the log after what it held when the scenario began."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        with open(path, errors="replace") as f:
            f.seek(LOG_START.get(path, 0))
            if text in f.read():
                return time.monotonic()
        time.sleep(0.02)
    return None


def connected(m):
    r = m.connect()
    check(r is not None, "CONNECT answered")
    ctr, p = r
    check(len(p) == 8 and p[0] == 0xFF, "8-byte positive CONNECT response: %s" % p.hex())
    check(p[1] == 0x05 and p[2] == 0x80 and p[3] == 0xFF and p[4:6] == b"\xff\x00"
          and p[6] == 1 and p[7] == 1, "CONNECT fields %s" % p.hex())
    # The counters restart behind the CONNECT response: the next response carries CTR 1.
    m.send(bytes([0xFD]))
    r = m.response()
    check(r is not None and r[1][0] == 0xFF, "GET_STATUS after CONNECT answered")
    check(r[0] == 1, "first response after CONNECT carries CTR 1 (got %d)" % r[0])
    return m


# ---- scenarios ---------------------------------------------------------------------------------

def scenario_memory(m, args):
    connected(m)
    check(m.raw(bytes([0xFD]))[0] == 0xFF, "GET_STATUS")
    check(m.get_id(0) == (1, b"RVT"), "GET_ID 0 is RVT")
    mode, epk = m.get_id(1)
    check(mode == 1 and len(epk) > 0 and epk.isascii(), "GET_ID 1 gives the EPK: %r" % epk)
    check(m.get_id(2) == (1, b""), "GET_ID 2 is empty")
    # The reference page is active: a working-page address is written, a reference-page
    # address still reads the reference page.
    base = 0x1E100
    ref = m.short_upload(base, 16)
    new = bytes((b ^ 0x5A) for b in ref)
    m.set_mta(WORK + base)
    m.download(new[:8])
    m.short_download(WORK + base + 8, new[8:])
    check(m.short_upload(WORK + base, 16) == new, "working page holds what was downloaded")
    check(m.short_upload(base, 16) == ref, "reference address reads the reference page")
    # SHORT_UPLOAD moves the MTA on: UPLOAD continues where it ended.
    m.short_upload(WORK + base, 4)
    check(m.upload(12) == new[4:], "UPLOAD continues after SHORT_UPLOAD")
    # The working page active for the ECU: reference addresses reach it.
    m.set_cal_page(0x01, 1)
    check(m.get_cal_page(1) == 1 and m.get_cal_page(2) == 0, "ECU page 1, XCP page 0")
    check(m.short_upload(base, 16) == new, "reference address returns working-page bytes")
    # A larger block: uploaded in pieces and compared with the checksum, CRC-16-CCITT.
    data = b""
    m.set_mta(WORK)
    for _ in range(8):
        data += m.upload(250)
    m.set_mta(WORK)
    kind, crc = m.checksum(len(data))
    check(kind == 0x08, "checksum type CRC_16_CITT")
    check(crc == binascii.crc_hqx(data, 0xFFFF), "checksum 0x%04x equals Python's CRC 0x%04x"
          % (crc, binascii.crc_hqx(data, 0xFFFF)))
    # The reference page is never written, also not at its own address while it is active.
    m.set_cal_page(0x01, 0)
    m.set_mta(base)
    check(m.error_of(bytes([0xF0, 2, 1, 2])) == 0x24, "download into the reference page denied")
    m.disconnect()


def scenario_errors(m, args):
    connected(m)
    cases = [
        ("SET_MTA extension 1", struct.pack("<BBBBI", 0xF6, 0, 0, 1, m.va(0x100)), 0x22),
        ("SET_MTA foreign PID", struct.pack("<BBBBI", 0xF6, 0, 0, 0, ((m.pid + 1) << 24) | 0x100), 0x22),
        ("SET_MTA near 2^32", struct.pack("<BBBBI", 0xF6, 0, 0, 0, 0xFFFFFFFC), 0x22),
        ("UPLOAD 255", bytes([0xF5, 255]), 0x22),
        ("SHORT_UPLOAD 255", struct.pack("<BBBBI", 0xF4, 255, 0, 0, m.va(0)), 0x22),
        ("GET_ID 5", bytes([0xFA, 5]), 0x22),
        ("unknown code", bytes([0xC9]), 0x20),
        ("short DOWNLOAD", bytes([0xF0, 8, 1, 2, 3]), 0x21),
        ("short SET_MTA", bytes([0xF6, 0, 0, 0, 1]), 0x21),
        ("DOWNLOAD 254", bytes([0xF0, 254]) + bytes(16), 0x22),
        ("SHORT_DOWNLOAD past the area", struct.pack("<BBBBI", 0xED, 4, 0, 0, m.va(0x6FFFE)) + bytes(4), 0x24),
        ("SHORT_UPLOAD past the area", struct.pack("<BBBBI", 0xF4, 8, 0, 0, m.va(0x6FFFC)), 0x25),
        ("BUILD_CHECKSUM past the area", struct.pack("<BBBBI", 0xF3, 0, 0, 0, 0x80000), 0x22),
        ("USER_CMD sub-command 0x21", struct.pack("<BBH", 0xF1, 0x21, 0x8000), 0x21),
        ("USER_CMD unknown service", struct.pack("<BBH", 0xF1, 0x20, 0x8FFF), 0x21),
        ("SET_CAL_PAGE page 2", bytes([0xEB, 0x01, 0, 2]), 0x26),
        ("SET_CAL_PAGE segment 1", bytes([0xEB, 0x01, 1, 0]), 0x28),
        ("GET_CAL_PAGE mode 3", bytes([0xEA, 3, 0]), 0x27),
        ("GET_SEGMENT_MODE segment 1", bytes([0xE5, 0, 1]), 0x28),
        ("GET_SEGMENT_INFO mode 2", bytes([0xE8, 2, 0, 0, 0]), 0x22),
        ("COPY_CAL_PAGE to page 0", bytes([0xE4, 0, 1, 0, 0]), 0x23),
        ("SET_REQUEST mode 2", bytes([0xF9, 2, 0, 0]), 0x22),
        ("SET_REQUEST without FREEZE", bytes([0xF9, 1, 0, 0]), 0x22),
    ]
    m.set_mta(0x100)
    for name, packet, code in cases:
        got = m.error_of(packet)
        check(got == code, "%s: expected 0x%02x, got 0x%02x" % (name, code, got))
    # The MTA is unchanged by the refused SET_MTAs.
    check(m.upload(4) == m.short_upload(0x100, 4), "MTA unchanged by refused SET_MTA")
    # A header whose LEN names more bytes than arrived, or none, is dropped unanswered.
    for datagram in (struct.pack("<HH", 10, 1) + bytes([0xFD, 0]), struct.pack("<HH", 0, 1) + b"\xfd"):
        m.sock.sendto(datagram, m.addr)
        check(m.response(0.3) is None, "datagram %s dropped" % datagram.hex())
    # Two packets in one datagram: only the first is served.
    m.sock.sendto(struct.pack("<HH", 1, 1) + b"\xfd" + struct.pack("<HH", 1, 2) + b"\xfd", m.addr)
    check(m.response(0.5) is not None and m.response(0.3) is None, "one answer per datagram")
    # SYNCH is answered with ERR_CMD_SYNCH.
    check(m.raw(bytes([0xFC])) == b"\xfe\x00", "SYNCH")
    check(m.cmd(bytes([0xE7, 0, 0, 1])) == b"\xff\x2a\x00\x00", "GET_PAGE_INFO page 1")
    # COPY_CAL_PAGE 0 -> 1 makes the working page equal to the reference page.
    m.cmd(bytes([0xE4, 0, 0, 0, 1]))
    check(m.short_upload(WORK + 0x40, 64) == m.short_upload(0x40, 64), "page copy")
    m.disconnect()
    # Disconnected: only CONNECT is answered; CONNECT mode 1 is not.
    check(m.raw(bytes([0xFD]), 0.3) is None, "no answer while disconnected")
    check(m.raw(bytes([0xFF, 1]), 0.3) is None, "CONNECT mode 1 unanswered")
    print("error table: %d cases" % len(cases))


def scenario_pinning(m, args):
    connected(m)
    other = Master(m.addr[1], m.pid)
    check(other.raw(bytes([0xFD]), 0.3) is None, "a second master is ignored while connected")
    check(other.raw(bytes([0xFF, 0]), 0.3) is None, "its CONNECT is ignored too")
    check(m.raw(bytes([0xFD]))[0] == 0xFF, "the connected master is still answered")
    m.disconnect()
    connected(other)
    other.disconnect()


def scenario_takeover(m, args):
    """The session is the connected master's while it has had a command served in the last 4 s;
    then another address takes it over only with a CONNECT, and without the old DAQ lists."""
    connected(m)
    m.cmd(struct.pack("<BBH", 0xD5, 0, 2))
    m.cmd(struct.pack("<BBHB", 0xD4, 0, 0, 1))
    served = m.last_command
    other = Master(m.addr[1], m.pid)
    check(other.raw(bytes([0xFF, 0]), 0.3) is None, "CONNECT of another address ignored")
    # Unknown commands are answered but are no sign of presence: they do not keep the session.
    end = served + 10
    taken = None
    while time.monotonic() < end and taken is None:
        check(m.raw(bytes([0xC9]))[1] == 0x20, "unknown command answered ERR_CMD_UNKNOWN")
        check(other.raw(bytes([0xFD]), 0.2) is None, "a command of another address is ignored")
        other.send(bytes([0xFF, 0]))
        r = other.response(0.3)
        if r is not None:
            taken = time.monotonic()
            check(r[1][0] == 0xFF and len(r[1]) == 8, "CONNECT answered: %r" % (r,))
    check(taken is not None, "another address took the session over")
    # The new session's counters restarted behind its CONNECT response.
    other.send(bytes([0xFD]))
    r = other.response()
    check(r is not None and r[0] == 1, "first response of the new session carries CTR 1: %r" % (r,))
    print("session taken over %.2f s after the last served command" % (taken - served))
    check(3.5 <= taken - served <= 6.0, "about 4 s after the last served command")
    # The new session has no DAQ lists: ALLOC_ODT is out of sequence, ALLOC_DAQ is accepted.
    check(other.error_of(struct.pack("<BBHB", 0xD4, 0, 0, 1)) == 0x29, "no lists in the new session")
    check(other.cmd(bytes([0xFD]))[1] & 0x40 == 0, "no DAQ running")
    other.cmd(struct.pack("<BBH", 0xD5, 0, 1))
    # The old master is now the stranger.
    check(m.raw(bytes([0xFD]), 0.3) is None, "the old master is ignored")
    other.cmd(bytes([0xD6]))
    other.disconnect()


def scenario_families(m, args):
    """One DAQ list with a 4-byte entry of each address given (entries=a,b,... in hex, 24-bit),
    sampled by the running unit; prints the values, which must hold still for the whole run
    (the test gives only constant values), as "VALUE <address> <hex>"."""
    connected(m)
    entries = [int(a, 16) for a in args["entries"].split(",")]
    if "download" in args:
        addr, data = args["download"].split(":")
        m.short_download(int(addr, 16), bytes.fromhex(data))
    m.cmd(bytes([0xD6]))
    m.cmd(struct.pack("<BBH", 0xD5, 0, 1))
    m.cmd(struct.pack("<BBHB", 0xD4, 0, 0, 1))
    m.cmd(struct.pack("<BBHBB", 0xD3, 0, 0, 0, len(entries)))
    m.cmd(struct.pack("<BBHBB", 0xE2, 0, 0, 0, 0))
    for addr in entries:
        r = m.raw(struct.pack("<BBBBI", 0xE1, 0xFF, 4, 0, m.va(addr)))
        check(r == b"\xff", "WRITE_DAQ at 0x%06x: %s" % (addr, r and r.hex()))
    m.cmd(struct.pack("<BBHHBB", 0xE0, 0, 0, 1, 1, 0))
    m.cmd(struct.pack("<BBH", 0xDE, 2, 0))
    m.cmd(bytes([0xDD, 1]))
    check(m.cmd(bytes([0xFD]))[1] & 0x40, "DAQ running after START_STOP_SYNCH 1")
    m.dtos.clear()
    m.collect(0.5)
    m.cmd(bytes([0xDD, 0]))
    check(m.cmd(bytes([0xFD]))[1] & 0x40 == 0, "DAQ stopped after START_STOP_SYNCH 0")
    dtos = [d[3] for d in m.dtos if d[3][:3] == b"\x00\x00\x00"]
    check(len(dtos) >= 10, "DTOs of the list arrive (%d)" % len(dtos))
    for p in dtos:
        check(len(p) == 7 + 4 * len(entries), "DTO of %d bytes" % len(p))
        check(p[7:] == dtos[0][7:], "values hold still: %s, first %s" % (p[7:].hex(),
                                                                         dtos[0][7:].hex()))
    for i, addr in enumerate(entries):
        print("VALUE %06x %s" % (addr, dtos[0][7 + 4 * i:11 + 4 * i].hex()))
    m.cmd(bytes([0xD6]))
    m.disconnect()


def scenario_presence(m, args):
    connected(m)
    m.cmd(bytes([0xFD]))
    last = m.last_command
    # An unknown command does not count as a sign of life.
    m.raw(bytes([0xC9]))
    at = wait_log(args["log"], "XCP: TIMEOUT on instance number 0", 10)
    check(at is not None, "master-present timeout logged")
    took = at - last
    print("master present dropped after %.2f s" % took)
    check(3.8 <= took <= 6.0, "drops about 4 s after the last command (%.2f)" % took)
    m.disconnect()


def scenario_daq(m, args):
    connected(m)
    sig = SIGNAL + 0x10
    refusals = [
        ("ALLOC_ODT before ALLOC_DAQ", struct.pack("<BBHB", 0xD4, 0, 0, 1), 0x29),
        ("ALLOC_DAQ 5", struct.pack("<BBH", 0xD5, 0, 5), 0x22),
    ]
    for name, packet, code in refusals:
        got = m.error_of(packet)
        check(got == code, "%s: 0x%02x" % (name, got))
    m.cmd(struct.pack("<BBH", 0xD5, 0, 4))
    check(m.error_of(struct.pack("<BBH", 0xD5, 0, 4)) == 0x29, "ALLOC_DAQ twice")
    m.cmd(struct.pack("<BBHB", 0xD4, 0, 0, 1))
    m.cmd(struct.pack("<BBHB", 0xD4, 0, 1, 2))
    m.cmd(struct.pack("<BBHBB", 0xD3, 0, 0, 0, 2))
    m.cmd(struct.pack("<BBHBB", 0xD3, 0, 1, 0, 63))
    m.cmd(struct.pack("<BBHBB", 0xD3, 0, 1, 1, 64))

    def write(size, addr=sig, bit=0xFF):
        return struct.pack("<BBBBI", 0xE1, bit, size, 0, m.va(addr))

    # ODT 0 of list 1 holds 248 value bytes, ODT 1 252 bytes.
    m.cmd(struct.pack("<BBHBB", 0xE2, 0, 1, 0, 0))
    for _ in range(62):
        m.cmd(write(4))
    check(m.error_of(write(4)) == 0x30, "ODT 0 full at 248 bytes")
    m.cmd(struct.pack("<BBHBB", 0xE2, 0, 1, 1, 0))
    for _ in range(63):
        m.cmd(write(4))
    check(m.error_of(write(1)) == 0x30, "ODT 1 full at 252 bytes")
    more = [
        ("WRITE_DAQ bit offset 0", write(2, bit=0), 0x22),
        ("WRITE_DAQ 253 bytes", write(253), 0x22),
        ("WRITE_DAQ foreign PID", struct.pack("<BBBBI", 0xE1, 0xFF, 2, 0, 0x3F000010), 0x22),
        ("SET_DAQ_PTR entry 2 of 2", struct.pack("<BBHBB", 0xE2, 0, 0, 0, 2), 0x22),
        ("SET_DAQ_LIST_MODE event 4", struct.pack("<BBHHBB", 0xE0, 0, 0, 4, 1, 0), 0x22),
        ("START_STOP_DAQ_LIST mode 3", struct.pack("<BBH", 0xDE, 3, 0), 0x27),
        ("START_STOP_SYNCH mode 3", bytes([0xDD, 3]), 0x22),
        ("GET_DAQ_EVENT_INFO event 4", struct.pack("<BBH", 0xD7, 0, 4), 0x22),
    ]
    m.cmd(struct.pack("<BBHBB", 0xE2, 0, 0, 0, 0))
    for name, packet, code in more:
        got = m.error_of(packet)
        check(got == code, "%s: expected 0x%02x, got 0x%02x" % (name, code, got))
    check(m.cmd(struct.pack("<BBH", 0xD7, 0, 2)) == bytes([0xFF, 4, 1, 0, 1, 6, 0x0E]),
          "GET_DAQ_EVENT_INFO 2")
    # List 0: a 2-byte and a 1-byte entry on event 1 (10 ms) with prescaler 2.
    m.short_download(sig, b"\x34\x12\x56")
    m.cmd(write(2, sig))
    m.cmd(write(1, sig + 2))
    check(m.error_of(write(1, sig)) == 0x22, "WRITE_DAQ past the last entry")
    m.cmd(struct.pack("<BBHHBB", 0xE0, 0, 0, 1, 2, 0))
    m.cmd(struct.pack("<BBH", 0xDE, 1, 0))
    m.dtos.clear()
    m.collect(1.0)
    dtos = [d for d in m.dtos if d[3][0] == 0 and d[3][1:3] == b"\x00\x00"]
    check(len(dtos) >= 30, "DTOs of list 0 arrive (%d)" % len(dtos))
    for _, _, _, p in dtos:
        check(len(p) == 10 and p[7:10] == b"\x34\x12\x56", "10-byte DTO %s" % p.hex())
    stamps = [struct.unpack_from("<I", p, 3)[0] for _, _, _, p in dtos]
    gaps = sorted(b - a for a, b in zip(stamps, stamps[1:]))
    # The stamps are taken when the raster runs (live time), so a loaded host moves them a little.
    check(abs(gaps[len(gaps) // 2] - 200) <= 20,
          "time stamps 20 ms apart (median %d)" % gaps[len(gaps) // 2])
    ctrs = [d[2] for d in m.dtos]
    check(all(b == a + 1 for a, b in zip(ctrs, ctrs[1:])), "DTO counters increase by one")
    sizes = {d[1] for d in dtos}
    check(max(sizes) <= 255 and max(sizes) > 14, "several DTOs to a datagram: %s" % sorted(sizes))
    # Packed datagrams leave at least every 100 ms (flush) — about 10 a second.
    times = sorted({d[0] for d in dtos})
    spread = max(b - a for a, b in zip(times, times[1:]))
    check(spread < 0.3, "datagrams about every 100 ms (largest gap %.3f)" % spread)
    print("daq: %d DTOs in %d datagrams, sizes %s" % (len(dtos), len(times), sorted(sizes)))
    # START_STOP_SYNCH 0 stops and flushes: after its answer the data stops.
    m.cmd(bytes([0xDD, 0]))
    m.collect(0.05)
    m.dtos.clear()
    m.collect(0.3)
    check(not m.dtos, "no DTO after START_STOP_SYNCH 0")
    # ALLOC_ODT repeated does not grow memory.
    def rss():
        with open("/proc/%d/status" % args["unitpid"]) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0
    def cycle():
        m.cmd(struct.pack("<BBHB", 0xD4, 0, 2, 200))
        m.cmd(struct.pack("<BBHBB", 0xD3, 0, 2, 199, 200))
    for _ in range(200):
        cycle()
    before = rss()
    for _ in range(1000):
        cycle()
    after = rss()
    print("ALLOC_ODT x1000: RSS %d kB -> %d kB" % (before, after))
    check(after - before < 2048, "RSS grows less than 2 MB (%d kB)" % (after - before))
    m.cmd(bytes([0xD6]))
    m.disconnect()


def scenario_diag(m, args):
    connected(m)
    check(m.diag_read(0x8000) == (4, b"1.8\x00"), "interface version")
    check(m.diag_read(0x8001) == (6, b"KLV11\x00"), "product name")
    n, part = m.diag_read(0x8002)
    check(n == 16 and part.rstrip(b"\x00") == args["part"].encode(), "part number %r" % part)
    n, serial = m.diag_read(0x8003)
    check(n == 16 and serial.rstrip(b"\x00") == args["serial"].encode(), "serial %r" % serial)
    _, epk = m.get_id(1)
    check(m.diag_read(0x8004)[1] == epk, "EPK")
    n, text = m.diag_read(0x8008)
    expected = epk + b"\n" + b"KLV11_" + args["serial"].encode().split(b" ")[0]
    check(text == expected, "EPK and car id %r" % text)
    n, _ = m.diag_read(0x800B)
    n, records = m.diag_read(0x800A)
    check(len(records) == 12 * n, "error records: %d records, %d bytes" % (n, len(records)))
    check(m.diag_read(0x800C) == (1, b"\x01"), "error memory version")
    # Date and time: prepare, download 4 big-endian seconds, carry out.
    check(m.error_of(struct.pack("<BBH", 0xF1, 0x20, 0x8020)) == 0x21, "0x8020 without 0x808C")
    m.user(0x808C)
    m.download(struct.pack(">I", 1767225600))  # 2026-01-01 00:00:00
    m.user(0x8020)
    at = wait_log(args["log"], "DIAG_SERVICE_SET_DATE_TIME: RTC set to 01.01.2026 00:00:00.000", 3)
    check(at is not None, "date handed on")
    # The date goes to the time service as a command of its own: the calendar follows once that
    # task has taken it, which may be after the reply to 0x8020.
    deadline = time.monotonic() + 3
    while True:
        _, now = m.diag_read(0x808B)
        secs = struct.unpack(">I", now)[0]
        if abs(secs - 1767225600) < 30 or time.monotonic() > deadline:
            break
        time.sleep(0.05)
    check(abs(secs - 1767225600) < 30, "calendar follows the set date (%d)" % secs)
    # An upload range ending past the upload buffer is not served from it.
    m.set_mta(0xF00000 + 1020)
    check(m.error_of(bytes([0xF5, 4])) == 0x25, "range past the upload buffer's end")
    m.disconnect()


def scenario_reset(m, args):
    connected(m)
    os.kill(args["unitpid"], signal.SIGTERM)
    end = time.monotonic() + 20
    ev = None
    while time.monotonic() < end and ev is None:
        r = m.response(0.5)
        if r is not None and r[1][0] == 0xFD:
            ev = r[1]
    check(ev == b"\xfd\x07RESET", "EV RESET at shutdown: %r" % ev)
    check(m.raw(bytes([0xFF, 0]), 0.5) is None, "CONNECT ignored after the RESET event")


def scenario_store(m, args):
    connected(m)
    value = bytes.fromhex(args["value"])
    m.short_download(WORK + 0x1E100, value)
    m.cmd(bytes([0xE6, 0x01, 0]))  # FREEZE
    check(m.cmd(bytes([0xE5, 0, 0])) == b"\xff\x00\x01", "segment in FREEZE mode")
    m.cmd(bytes([0xF9, 0x01, 0x34, 0x12]))
    check(m.raw(bytes([0xFF, 0]), 0.5) is None, "CONNECT ignored after the store request")


def scenario_reload(m, args):
    connected(m)
    value = bytes.fromhex(args["value"])
    got = m.short_upload(0x1E100, len(value))
    check(got == value, "stored value reloaded: %s" % got.hex())
    m.disconnect()


SCENARIOS = {name[len("scenario_"):]: fn for name, fn in globals().items()
             if name.startswith("scenario_")}


def main():
    scenario, port, pid, log = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    args = {"log": log}
    for extra in sys.argv[5:]:
        k, v = extra.split("=", 1)
        args[k] = int(v) if k == "unitpid" else v
    LOG_START[log] = os.path.getsize(log) if os.path.exists(log) else 0
    m = Master(port, pid)
    try:
        SCENARIOS[scenario](m, args)
    except XcpError as e:
        print("FAIL %s: %s" % (scenario, e))
        m.raw(bytes([0xFE]), 0.3)  # frees the slave for the next master
        return 1
    print("PASS %s" % scenario)
    return 0


if __name__ == "__main__":
    sys.exit(main())
