#!/usr/bin/env python3
"""Plays the formatting service of another process of the unit: makes the queues
REQUEST_QUEUE and ACK_QUEUE (host names of "/MeasAppFormat" and "/MeasAppFormatAck", one message
of 17 bytes each), prints "ready", waits for one format request, prints it in hex and answers
with a 17-byte acknowledgement."""
import ctypes
import os
import sys

librt = ctypes.CDLL("librt.so.1", use_errno=True)


class MqAttr(ctypes.Structure):
    _fields_ = [("mq_flags", ctypes.c_long), ("mq_maxmsg", ctypes.c_long),
                ("mq_msgsize", ctypes.c_long), ("mq_curmsgs", ctypes.c_long),
                ("pad", ctypes.c_long * 4)]


librt.mq_open.restype = ctypes.c_int
librt.mq_open.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_uint, ctypes.POINTER(MqAttr)]
librt.mq_timedreceive.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_size_t,
                                  ctypes.POINTER(ctypes.c_uint), ctypes.c_void_p]
librt.mq_timedreceive.restype = ctypes.c_ssize_t
librt.mq_send.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_uint]


class Timespec(ctypes.Structure):
    _fields_ = [("tv_sec", ctypes.c_long), ("tv_nsec", ctypes.c_long)]


def open_queue(name):
    attr = MqAttr(0, 1, 17, 0)
    q = librt.mq_open(name.encode(), os.O_CREAT | os.O_RDWR, 0o600, ctypes.byref(attr))
    if q < 0:
        sys.exit("mq_open %s: %s" % (name, os.strerror(ctypes.get_errno())))
    return q


def main():
    req_name, ack_name = sys.argv[1], sys.argv[2]
    req = open_queue(req_name)
    ack = open_queue(ack_name)
    print("ready", flush=True)
    buf = ctypes.create_string_buffer(64)
    clock = Timespec()
    librt.clock_gettime(0, ctypes.byref(clock))
    deadline = Timespec(clock.tv_sec + 20, 0)
    n = librt.mq_timedreceive(req, buf, 64, None, ctypes.byref(deadline))
    if n < 0:
        print("no request", flush=True)
    else:
        print("request %s" % buf.raw[:n].hex(), flush=True)
        librt.mq_send(ack, b"\x00" * 17, 17, 0)
    librt.mq_unlink(req_name.encode())
    librt.mq_unlink(ack_name.encode())


if __name__ == "__main__":
    main()
