#!/usr/bin/env python3
"""Writes deterministic, realistic dump-file content: MessagePack records of the
control-plane modules, each followed by the separator a2 24 24.

usage: gen_msgdump.py OUT_PATH SIZE_MIB [SEED]
"""
import random
import struct
import sys

MODULES = ["nm", "radius", "hc", "pppoe", "coa", "dhcpproxy", "fsl", "tal"]
KINDS = ["PADI", "PADO", "PADR", "PADS", "PADT", "Access-Request", "Access-Accept",
         "Accounting-Request", "Accounting-Response", "CoA-Request", "CoA-ACK",
         "DHCPDISCOVER", "DHCPOFFER", "DHCPREQUEST", "DHCPACK", "SessionUp",
         "SessionDown", "InterfaceCreate", "InterfaceDelete", "PolicyUpdate"]


def text(s):
    b = s.encode()
    n = len(b)
    if n < 32:
        return bytes([0xA0 | n]) + b
    if n < 256:
        return b"\xd9" + bytes([n]) + b
    return b"\xda" + struct.pack(">H", n) + b


def num(x):
    return b"\xcb" + struct.pack(">d", float(x))


def obj(entries):
    out = bytearray([0x80 | len(entries)])
    for k, v in entries:
        out += text(k) + v
    return bytes(out)


def record(rng, t_ns):
    tid = "%016x%016x" % (rng.getrandbits(64), rng.getrandbits(64))
    fr = rng.randint(1, 8)
    to = rng.choice([0, rng.randint(1, 8)])
    pc = rng.randint(0, 1)
    session = rng.randint(1, 64000)
    mac = "02:%02x:%02x:%02x:%02x:%02x" % tuple(rng.getrandbits(8) for _ in range(5))
    msg = [
        ("TID", text(tid)),
        ("From", num(fr)),
        ("To", num(to)),
        ("Type", text(rng.choice(KINDS))),
        ("SessionId", num(session)),
        ("MAC", text(mac)),
        ("IPv4", text("100.%d.%d.%d" % (rng.randint(64, 127), rng.randint(0, 255),
                                         rng.randint(1, 254)))),
        ("Username", text("user%06d@isp.example" % rng.randint(0, 999999))),
        ("Vlan", num(rng.randint(100, 4000))),
        ("Module", text(MODULES[fr - 1])),
    ]
    if rng.random() < 0.3:
        msg.append(("Attributes", b"\x93" + text("Framed-Protocol=PPP") +
                    text("Service-Type=Framed-User") +
                    text("Acct-Session-Id=%08x" % rng.getrandbits(32))))
    rec = bytearray(b"\x86")
    rec += text("t") + text(tid)
    rec += text("tm") + text(str(t_ns))
    rec += text("fr") + b"\xcd" + struct.pack(">H", fr)
    rec += text("to") + b"\xcd" + struct.pack(">H", to)
    rec += text("pc") + b"\xcc" + bytes([pc])
    rec += text("ms") + obj(msg)
    return bytes(rec) + b"\xa2\x24\x24"


def main():
    out_path, size_mib = sys.argv[1], int(sys.argv[2])
    rng = random.Random(int(sys.argv[3]) if len(sys.argv) > 3 else 1)
    want = size_mib << 20
    t_ns = 1709647620000000000
    written = 0
    with open(out_path, "wb") as f:
        chunk = bytearray()
        while written < want:
            t_ns += rng.randint(10000, 3000000)
            chunk += record(rng, t_ns)
            if len(chunk) >= 1 << 20:
                f.write(chunk)
                written += len(chunk)
                chunk = bytearray()
        f.write(chunk)


if __name__ == "__main__":
    main()
