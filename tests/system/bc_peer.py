#!/usr/bin/env python3
"""A peer of the vehicle network written from the wire formats alone (standard library sockets):
announces itself by presence, connects its command and data channels to a unit and plays one
framing case. Prints "RESULT <name>=<value>" lines; exit status 0 when the case could be played.

usage: bc_peer.py CASE UNIT_IP UNIT_PID MY_IP MY_PID PORT_OFFSET
"""
import socket
import struct
import sys
import threading
import time

PRESENCE_GROUP = "239.239.239.200"


def presence(my_ip, pid, seq, detected, offset, version=0x0204, length=60):
    body = socket.inet_aton(my_ip) + bytes(6) + struct.pack(">H", pid) + struct.pack(">I", 1000)
    body += bytes(8) + struct.pack(">QQQ", detected, 1 << pid, 1 << pid)
    body += struct.pack(">II", 200, seq) + struct.pack(">HH", version, offset)
    return body[:length]


def cmd(code, src, dst, payload=b"", length=None, sref=0, pref=0):
    n = len(payload) if length is None else length
    return struct.pack(">HHHHIIHH", 0, n, src, dst, sref, pref, code, 0) + payload


def frame(dst, handle, payload):
    return struct.pack(">HHI", dst, len(payload), handle) + payload


def recv_exact(s, n, timeout):
    s.settimeout(timeout)
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def recv_cmd(s, want, timeout=2.0):
    """The next command of code want; the unit's own queries (gateway supervision) are skipped."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        r = recv_any(s, max(0.05, deadline - time.time()))
        if r is None or r[0] == want:
            return r
    return None


def recv_any(s, timeout):
    try:
        hdr = recv_exact(s, 20, timeout)
        if hdr is None:
            return None
        _, n, src, dst, sref, pref, code, _ = struct.unpack(">HHHHIIHH", hdr)
        payload = recv_exact(s, n, timeout) if n else b""
        return code, src, dst, sref, pref, payload
    except socket.timeout:
        return None


def closed(s, timeout):
    """True when the unit ended the connection within timeout."""
    s.settimeout(timeout)
    try:
        return s.recv(1) == b""
    except socket.timeout:
        return False
    except OSError:
        return True


class Peer:
    def __init__(self, unit_ip, unit_pid, my_ip, my_pid, offset):
        self.unit_ip, self.unit_pid = unit_ip, unit_pid
        self.my_ip, self.my_pid, self.offset = my_ip, my_pid, offset
        self.tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.tx.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(my_ip))
        self.seq = 0
        self.version, self.length = 0x0204, 60
        self.stop = False
        self.thread = threading.Thread(target=self._announce, daemon=True)

    def announce_once(self, length=None, pid=None):
        self.seq += 1
        p = presence(self.my_ip, self.my_pid if pid is None else pid, self.seq,
                     1 << self.unit_pid, self.offset, self.version, length or self.length)
        self.tx.sendto(p, (PRESENCE_GROUP, 9850))

    def _announce(self):
        while not self.stop:
            self.announce_once()
            time.sleep(0.2)

    def start(self):
        self.thread.start()

    def connect(self, listen_port, local_port, any_port=False):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.bind((self.my_ip, 0 if any_port else local_port + self.offset))
        deadline = time.time() + 3
        while True:
            try:
                s.connect((self.unit_ip, listen_port))
                return s
            except OSError:
                if time.time() > deadline:
                    raise
                time.sleep(0.05)

    def channels(self, any_port=False):
        # The unit's address is the smaller one: it waits, this peer connects.
        time.sleep(0.5)
        ci = self.connect(9860, 9862, any_port)
        dk = self.connect(9861, 9863, any_port)
        time.sleep(0.2)
        return ci, dk

    def open_path(self, ci, context, slot_size, slots, queue, raster=3):
        payload = struct.pack(">HHHHIHH", self.my_pid, self.unit_pid, raster, slot_size, context,
                              slots, 1 if queue else 0) + bytes(4)
        ci.sendall(cmd(0x300, self.my_pid, self.unit_pid, payload, sref=0x1000 + context,
                       pref=0x2000 + context))
        r = recv_cmd(ci, 0x107)
        if r is None:
            return 0
        return struct.unpack(">I", r[5][4:8])[0]


def result(name, value):
    print("RESULT %s=%s" % (name, value), flush=True)


def main():
    case = sys.argv[1]
    unit_ip, unit_pid, my_ip, my_pid, offset = sys.argv[2], int(sys.argv[3]), sys.argv[4], \
        int(sys.argv[5]), int(sys.argv[6])
    p = Peer(unit_ip, unit_pid, my_ip, my_pid, offset)
    if case == "truncated_presence":
        for _ in range(5):
            p.announce_once(length=40)
            time.sleep(0.2)
        result("sent", 5)
        return 0
    if case == "version_0200":
        p.version, p.length = 0x0200, 56
    p.start()
    ci, dk = p.channels(any_port=(case == "version_0200"))
    if case in ("payload0", "version_0200"):
        ci.sendall(cmd(0x105, my_pid, unit_pid, sref=0xABC))
        r = recv_cmd(ci, 0x106)
        result("bounce", "none" if r is None else "%x:%d:%x" % (r[0], len(r[5]), r[4]))
    elif case == "payload505":
        ci.sendall(cmd(0x105, my_pid, unit_pid, bytes(505)))
        ci.sendall(cmd(0x105, my_pid, unit_pid, b"\x01\x02\x03\x04", sref=0x55))
        r = recv_cmd(ci, 0x106)
        result("bounce", "none" if r is None else "%x:%s:%x" % (r[0], r[5].hex(), r[4]))
    elif case == "misrouted":
        dk.sendall(frame(unit_pid + 1, 7, bytes(8)))
        result("after_one", "closed" if closed(dk, 0.5) else "open")
        dk.sendall(frame(unit_pid, 0x12345, bytes(8)))  # own PID, no FIFO: dropped
        dk.sendall(frame(unit_pid + 1, 7, bytes(8)))
        result("after_own_between", "closed" if closed(dk, 0.5) else "open")
        dk.sendall(frame(unit_pid + 1, 7, bytes(8)))
        result("after_two", "closed" if closed(dk, 1.0) else "open")
    elif case == "misrouted_long":
        dk.sendall(frame(unit_pid + 1, 7, bytes(513)))
        result("after_one", "closed" if closed(dk, 1.0) else "open")
    elif case == "udp_three":
        handles = [p.open_path(ci, 1 + i, 8, 1, True, raster=3 + i) for i in range(3)]
        result("handles", int(all(handles)))
        result("handle_list", ",".join("%x" % h for h in handles))
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.bind((my_ip, 9853 + offset))
        block = b"".join(frame(unit_pid, h, struct.pack(">Q", 0x1111 * (i + 1)))
                         for i, h in enumerate(handles))
        u.sendto(block, (unit_ip, 9852))
        time.sleep(0.2)
        # Each FIFO holds one slot: the same block again finds all three full.
        u.sendto(block, (unit_ip, 9852))
        time.sleep(0.3)
        result("sent", 2)
    elif case == "short_frame":
        h = p.open_path(ci, 9, 8, 1, True)
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.bind((my_ip, 9853 + offset))
        u.sendto(frame(unit_pid, h, bytes(4)), (unit_ip, 9852))  # shorter than the slot
        time.sleep(0.2)
        u.sendto(frame(unit_pid, h, bytes(8)), (unit_ip, 9852))
        time.sleep(0.2)
        u.sendto(frame(unit_pid, h, bytes(8)), (unit_ip, 9852))  # full now
        time.sleep(0.3)
        result("sent", 3)
    elif case.startswith("pageset"):
        # Command 0x1600: a page-set name of 16 bytes, zero-filled; "pageset_short" sends 15.
        name = {"pageset_active": b"Default", "pageset": b"Other", "pageset_short": b"Short"}[case]
        payload = name.ljust(16, b"\0")[:15 if case == "pageset_short" else 16]
        ci.sendall(cmd(0x1600, my_pid, unit_pid, payload))
        # The bounce after it shows that the unit has served the command before.
        ci.sendall(cmd(0x105, my_pid, unit_pid, sref=0x1600))
        r = recv_cmd(ci, 0x106)
        result("served", "none" if r is None else "%x" % r[4])
    p.stop = True
    return 0


if __name__ == "__main__":
    sys.exit(main())
