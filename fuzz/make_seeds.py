#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into corpus/<target>/ beside this script.

The seeds are kept in the repository; run this again after changing an input format.
  fuzz/make_seeds.py
"""
import pathlib
import shutil
import struct

HERE = pathlib.Path(__file__).resolve().parent
PAYLOAD_SIZE = 65503
BEGIN, MIDDLE, END, BEGIN_END = 0x00, 0x10, 0x20, 0x30


def eli(payload, msg_id, domain=2, sender=0, announced=None):
    size = len(payload) if announced is None else announced
    return struct.pack(">HBBIIII", 0xEC0A, 2, domain, sender, msg_id, size, 0) + payload


def fragments(message, platform=0, channel=0):
    """The datagrams a sender of the platform cuts the message into."""
    if len(message) <= PAYLOAD_SIZE:
        return [bytes([platform | BEGIN_END, channel, 0, 0]) + message]
    parts, rest, counter = [], message, 0
    while len(rest) > PAYLOAD_SIZE:
        part = BEGIN if not parts else MIDDLE
        parts.append(bytes([platform | part, channel, 0, counter]) + rest[:PAYLOAD_SIZE])
        rest, counter = rest[PAYLOAD_SIZE:], counter + 1
    parts.append(bytes([platform | END, channel, 0, counter]) + rest)
    return parts


def record(datagram):
    """One datagram of the eli_datagrams input: a run of equal trailing bytes becomes fill."""
    fill = datagram[-1]
    literal = datagram.rstrip(bytes([fill]))
    literal = datagram[: max(len(literal), 1)]
    return struct.pack(">BHH", fill, len(literal), len(datagram) - len(literal)) + literal


def filled(header, size, byte=0x5A):
    return header + bytes([byte]) * (size - len(header))


def eli_seeds():
    seeds = {}
    status = lambda value, sender=0: eli(struct.pack(">II", value, 97314), 1, sender=sender)
    for value in (0, 1, 2):
        seeds[f"status_{value}"] = fragments(status(value))
    seeds["status_request"] = fragments(status(1)) + fragments(eli(b"", 2))
    seeds["unknown_operation"] = fragments(eli(struct.pack(">I", 7), 3))
    seeds["pull_all"] = fragments(status(1)) + fragments(eli(b"\xff\xff\xff\xff", 4))
    seeds["pull_one"] = fragments(eli(struct.pack(">I", 12), 4))
    seeds["unhandled_id"] = fragments(eli(b"", 7))
    seeds["service_op"] = fragments(eli(b"abcd", 99, domain=1))
    seeds["domain_3"] = fragments(eli(b"", 1, domain=3))
    seeds["own_name"] = fragments(status(0, sender=1))
    seeds["short_status"] = fragments(eli(b"\x00\x00", 1))
    seeds["every_platform"] = [d for p in range(16) for d in fragments(status(1), platform=p, channel=p * 16)]
    for size in (0, 65483):
        seeds[f"single_{size}"] = fragments(eli(bytes(size), 9))
    seeds["begin_end_65502"] = [bytes([BEGIN_END, 0, 0, 0]) + eli(bytes(10), 9, announced=65502)]
    seeds["begin_end_65503"] = [bytes([BEGIN_END, 0, 0, 0]) + eli(bytes(10), 9, announced=65503)]
    for payload in (65484, 130986, 130987, 327495):
        seeds[f"multi_{payload + 20}"] = fragments(eli(bytes(payload), 9), platform=3, channel=7)
    seeds["multi_status"] = fragments(eli(struct.pack(">II", 1, 97314) + bytes(70000), 1))
    seeds["begin_exactly_full"] = [filled(bytes([BEGIN, 0, 0, 0]) + eli(b"", 9, announced=65483), PAYLOAD_SIZE + 4),
                                   bytes([END, 0, 0, 1])]
    big = fragments(eli(bytes(130987), 9), platform=1, channel=0)
    other = fragments(eli(bytes(65484), 9), platform=1, channel=1)
    seeds["interleaved"] = [big[0], other[0], fragments(status(1), platform=1, channel=2)[0], big[1], other[1], big[2]]
    seeds["end_first"] = [big[2], big[0], big[1], big[2]]
    seeds["second_begin"] = [big[0], other[0][:1] + big[0][1:2] + other[0][2:], big[1]]
    seeds["short_middle"] = [big[0], big[1][:100], big[1], big[2]]
    seeds["announcing_too_much"] = [filled(bytes([BEGIN, 0, 0, 0]) + eli(b"", 9, announced=327496), PAYLOAD_SIZE + 4)]
    seeds["tiny"] = [b"\x30", b"\x30\x00\x00", b"\x30\x00\x00\x00\xec\x0a"]
    return {name: b"".join(record(bytes(d)) for d in datagrams) for name, datagrams in seeds.items()}


# The order of the types in ZEQ_ECOA_VALUE_TYPES, then ZEQ_APPLICATION_VALUE_TYPES.
TYPES = ["boolean8", "int8", "char8", "byte", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64",
         "float32", "double64", "return_status", "hr_time", "global_time", "duration", "log", "error_id",
         "error_type", "asset_id", "asset_type", "recovery_action_type", "pinfo_filename", "seek_whence_type",
         "BLOB", "TimeStamp", "LogItem"]


def value_seeds():
    def sel(name):
        return bytes([TYPES.index(name)])

    def counted(size, body=None):
        data = (body if body is not None else bytes(range(256)) * (size // 256 + 1))[:size]
        return struct.pack(">I", size) + data

    fixed = {"boolean8": b"\x01", "int8": b"\x81", "char8": b"a", "byte": b"\xff", "int16": b"\x80\x01",
             "int32": b"\xff\xff\xff\xfe", "int64": b"\x80" + bytes(6) + b"\x01", "uint8": b"\x07",
             "uint16": b"\x01\x02", "uint32": b"\x00\x01\x7c\x22", "uint64": bytes(7) + b"\x2a",
             "float32": b"\x3f\x80\x00\x00", "double64": b"\x3f\xf0" + bytes(6), "return_status": b"\x00\x00\x00\x09",
             "hr_time": b"\x00\x00\x00\x02\x00\x00\x00\x03", "global_time": b"\x65\x00\x00\x00\x3b\x9a\xc9\xff",
             "duration": bytes(8), "error_id": b"\x00\x00\x00\x01", "error_type": b"\x00\x00\x00\x02",
             "asset_id": b"\x00\x00\x00\x03", "asset_type": b"\x00\x00\x00\x04",
             "recovery_action_type": b"\x00\x00\x00\x05", "seek_whence_type": b"\x00\x00\x00\x02",
             "TimeStamp": b"\x00\x00\x00\x02\x00\x00\x00\x03"}
    seeds = {f"{name}": sel(name) + value for name, value in fixed.items()}
    seeds["float_defaults"] = sel("float32") + b"\xff\x7f\xff\xff" + sel("double64") + b"\xff\xef" + b"\xff" * 6
    seeds["all_fixed"] = b"".join(sel(name) + value for name, value in fixed.items())
    for name in ("log", "pinfo_filename"):
        for size in (0, 3, 255, 256, 257, 300):
            seeds[f"{name}_{size}"] = sel(name) + counted(size)
    seeds["log_abc_then_int32"] = sel("log") + counted(3, b"abc") + sel("int32") + b"\xff\xff\xff\xfe"
    for size in (0, 5, 100000, 100001):
        seeds[f"BLOB_{size}"] = sel("BLOB") + counted(size)
    seeds["LogItem_empty"] = sel("LogItem") + bytes.fromhex("000000010000000200000003") + counted(0)
    seeds["LogItem_text"] = sel("LogItem") + bytes.fromhex("0000000a0000000b0000000c") + counted(40, b"#40#" + b"f" * 36)
    seeds["LogItem_full"] = sel("LogItem") + bytes(12) + counted(100000)
    seeds["LogItem_then_BLOB"] = (sel("LogItem") + bytes(12) + counted(9) + sel("BLOB") + counted(2) +
                                  sel("TimeStamp") + bytes(8))
    return seeds


def log_seeds():
    def module(level, size, text):
        return bytes([0, level & 0xFF]) + struct.pack(">I", size) + text

    def container(generic, level, length, text):
        return bytes([2 if generic else 1, level & 0xFF]) + struct.pack(">I", length & 0xFFFFFFFF) + text

    seeds = {}
    for level in range(10):
        seeds[f"module_level_{level}"] = module(level, 1, b"x")
    seeds["module_empty"] = module(2, 0, b"")
    seeds["module_nul_inside"] = module(2, 10, b"abc\x00defghij")
    seeds["module_full"] = module(3, 256, b"w" * 256)
    seeds["module_oversized"] = module(4, 0xFFFFFFFF, b"v" * 300)
    seeds["module_reset_line"] = module(2, 56, b"FlimFlamFlum_modA_Im_container__Trig2Reset__send() sent\a")
    seeds["module_negative_level"] = module(-1, 5, b"hello")
    alive = b"alive - sent PD status\n"
    for level in (6, 7, 8, 9, 0, 5, 10, -3):
        seeds[f"container_level_{level}"] = container(False, level, len(alive), alive)
    seeds["generic_reassembly"] = container(
        True, 6, 87, b"reassemble ERROR - received a 2nd message from same sender without completing 1st!\n")
    seeds["container_short_length"] = container(False, 6, 3, alive)
    seeds["container_negative_length"] = container(True, 6, -40, alive)
    seeds["container_long"] = container(False, 6, 4000, b"q" * 4000 + b"\n")
    seeds["container_empty"] = container(True, 7, 0, b"")
    return seeds


def main():
    for target, seeds in (("eli_datagrams", eli_seeds()), ("value_deserialisers", value_seeds()),
                          ("log_formatters", log_seeds())):
        folder = HERE / "corpus" / target
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir(parents=True)
        for name, data in seeds.items():
            (folder / name).write_bytes(data)


if __name__ == "__main__":
    main()
