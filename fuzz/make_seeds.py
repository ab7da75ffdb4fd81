#!/usr/bin/env python3
"""Writes the named seed inputs of the record-shaped fuzz targets.

Each seed is written field by field in the order the target's header comment
gives (fuzz/fuzz_startup.cpp, fuzz/fuzz_completion.cpp), integers
little-endian. Run it after changing a target's input layout:

    fuzz/make_seeds.py            # rewrites fuzz/corpus/<target>/seed_*
"""

import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def u8(v):
    return struct.pack("<B", v & 0xFF)


def u16(v):
    return struct.pack("<H", v & 0xFFFF)


def u32(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


def u64(v):
    return struct.pack("<Q", v & 0xFFFFFFFFFFFFFFFF)


def image(dwords, size=256):
    """A configuration space of `size` bytes with (offset, dword) pairs set."""
    data = bytearray(size)
    for offset, value in dwords:
        data[offset:offset + 4] = u32(value)
    return bytes(data)


def sized(data):
    return u16(len(data)) + data


# --- fuzz_startup ----------------------------------------------------------

# Vendor 0x1AB6, device 0x6201, memory BAR0 0xFEB00000, interrupt line 0x0B.
CONTROLLER = image([(0x00, 0x62011AB6), (0x10, 0xFEB00000), (0x3C, 0x0000010B)])
# The switch's upstream identity and a bridge whose capability list runs
# power management (0x40) -> MSI (0x48) -> PCI Express (0x68, link 0x1043/0x0040).
SWITCH = image([(0x00, 0x851810B5), (0x34, 0x40)])
BRIDGE = image([(0x00, 0x851810B5), (0x34, 0x40), (0x40, 0x00034801), (0x48, 0x00806805),
                (0x68, 0x00520010), (0x78, 0x10430040)])
LOOP = image([(0x00, 0x851810B5), (0x34, 0x40), (0x40, 0x00004801), (0x48, 0x00004005)])
ODD = image([(0x00, 0x851810B5), (0x34, 0x41)])
# The PCI Express capability at 0xF0: its 32-byte read runs into function 1.
HIGH = image([(0x00, 0x851810B5), (0x34, 0xF0), (0xF0, 0x00520010)])
FUNCTION1 = image([(0x00, 0x10430040)], 16)


def startup(header=CONTROLLER, count=None, length=0xD0, bus=5, slot=4, interface=6, ranges=1,
            range_length=0x1000, in_memory=1, dma64=0, initiator=0, argument=None,
            area=0x10000000, upstream=(SWITCH, BRIDGE, b""), ready_ms=0, ready=1, not_ready=0,
            message=0, restarts=()):
    out = sized(header)
    out += u8(0) if count is None else u8(1) + u32(count)
    out += u32(length) + u16(bus) + u8(slot) + u8(interface) + u8(ranges)
    out += u32(range_length) + u8(in_memory) + u8(dma64) + u8(initiator)
    if argument is None:
        out += u8(0xFF)
    else:
        out += u8(len(argument)) + argument
    out += u64(area)
    for space in upstream:
        out += sized(space)
    out += u32(ready_ms) + u32(ready) + u32(not_ready) + u32(message)
    out += u8(len(restarts))
    for ms, value in restarts:
        out += u32(ms) + u32(value)
    return out


STARTUP_SEEDS = {
    "seed_normal": startup(),
    "seed_dump_mode": startup(argument=b"dump=1"),
    "seed_dump_hex_cut_short": startup(argument=b"dump=0x1F"),
    "seed_dma64_above_4g": startup(dma64=0x80, area=0x100000000),
    "seed_area_crosses_4g": startup(dma64=0x80, area=0xFFFFF000),
    "seed_area_misaligned": startup(area=0x10000004),
    "seed_no_area": startup(area=0),
    "seed_short_bus_data": startup(count=64),
    "seed_bus_data_nothing": startup(count=0),
    "seed_no_device_in_slot": startup(slot=5),
    "seed_wrong_identity": startup(header=image([(0x00, 0x62021AB6)])),
    "seed_short_header": startup(header=CONTROLLER[:8]),
    "seed_wrong_length": startup(length=0xC8),
    "seed_not_pci": startup(interface=2),
    "seed_io_space_range": startup(in_memory=0),
    # This used to write HostState at 0xFF0 past a 0x40-byte mapping.
    "regress_short_register_range": startup(range_length=0x40),
    "seed_no_access_range": startup(ranges=0),
    "seed_bus_0": startup(bus=0),
    "seed_bus_2": startup(bus=2),
    "seed_bus_above_255": startup(bus=0x1FF),
    "seed_capability_loop": startup(upstream=(SWITCH, LOOP, b"")),
    "seed_capability_odd_pointer": startup(upstream=(SWITCH, ODD, b"")),
    "seed_capability_past_ff": startup(upstream=(SWITCH, HIGH, FUNCTION1)),
    "seed_bridge_truncated": startup(upstream=(SWITCH, BRIDGE[:0x50], b"")),
    "seed_never_ready": startup(ready_ms=0xFFFFFFFF),
    "seed_ready_late": startup(ready_ms=24000),
    "seed_ready_value_3": startup(ready=3, message=0xDEADBEEF),
    "seed_restart_twice": startup(restarts=((0, 1), (12000, 1))),
    "seed_restart_never_ready": startup(restarts=((0xFFFFFFFF, 1),)),
    "seed_restart_odd_value": startup(restarts=((0, 0x81),)),
}


# --- fuzz_completion -------------------------------------------------------

READ10 = bytes([0x28, 0, 0, 0, 0, 0, 0, 0, 8, 0])
WRITE10 = bytes([0x2A, 0, 0, 0, 0, 0x10, 0, 0, 8, 0])
FAST, REPLY, NONE = 0, 1, 2
DUPLICATE, HOLD, LATE = 0x04, 0x08, 0x10


def scsi(address=0, flags=0x01, length=4096, cdb=READ10, kind=FAST, code=0, status=0,
         transfer=0, status_block=b"", data=b"", sense=0):
    cdb = cdb.ljust(16, b"\0")
    out = u8(0) + u8(address) + u8(flags) + u16(length) + u8(len(cdb.rstrip(b"\0")) or 6) + cdb
    out += u8(kind) + u8(code) + u8(status) + u32(transfer)
    out += u8(len(status_block)) + status_block + u16(len(data)) + data + u8(sense)
    return out


def control(code, body, kind=REPLY, completion=0, detail=0, data=b""):
    return (u8(1) + u8(code) + u16(len(body)) + body + u8(kind) + u8(completion) + u8(detail) +
            u16(len(data)) + data)


def value(form, parameter):
    return u8(2) + u8(form) + u32(parameter)


def near(index, delta=0):
    return ((delta + 128) << 24) | index


def reply(raw, context=0):
    return u8(3) + u8(context) + raw.ljust(96, b"\0")[:96]


def event(data, flag=False):
    return u8(4) + u8(1 if flag else 0) + data.ljust(32, b"\0")[:32]


def status_block(request, raw):
    return u8(5) + u8(request) + u8(len(raw)) + raw


def bounce(offset, raw):
    return u8(6) + u16(offset) + u8(len(raw)) + raw


def data_bytes(request, offset, raw):
    return u8(7) + u8(request) + u16(offset) + u8(len(raw)) + raw


def bus_reset(path=0):
    return u8(8) + u8(path)


def restart(readiness=0):
    return u8(9) + u8(readiness)


def release(count=255):
    return u8(10) + u8(count)


def duplicate():
    return u8(11)


# Status block of a check condition: sense key 5, ASC 0x24.
SENSE = bytes([0x70, 0, 0x05, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x24]).ljust(68, b"\0")


def completion(*steps, dma64=False, dump=False):
    return u8((1 if dma64 else 0) | (2 if dump else 0)) + b"".join(steps)


def io_control_bodies():
    """The control-request seeds of fuzz_io_control: (code selector, buffer)."""
    folder = os.path.join(HERE, "corpus", "fuzz_io_control")
    bodies = []
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as f:
            raw = f.read()
        if raw:
            bodies.append((name, raw[0] & 0x07, raw[1:]))
    return bodies


COMPLETION_SEEDS = {
    "seed_read_fast": completion(scsi()),
    "seed_read_check_condition": completion(scsi(kind=REPLY, code=0, status=2, status_block=SENSE, sense=18)),
    "seed_write_scattered_residual": completion(
        scsi(flags=0x06, length=16384, cdb=WRITE10, kind=REPLY, transfer=4096)),
    "seed_residual_past_transfer": completion(scsi(kind=REPLY, transfer=0x10000)),
    "seed_data_in_bytes": completion(scsi(length=512, data=bytes(range(256)) * 2)),
    "seed_swallowed_then_reset": completion(scsi(kind=NONE), scsi(kind=NONE, address=0x40), bus_reset(0)),
    "seed_held_until_after_reset": completion(scsi(kind=HOLD), scsi(kind=REPLY | HOLD), bus_reset(0), release()),
    "seed_duplicate_fast": completion(scsi(kind=DUPLICATE)),
    "seed_duplicate_reply": completion(scsi(kind=REPLY | DUPLICATE, status=2, status_block=SENSE)),
    "seed_same_value_twice": completion(duplicate(), scsi(kind=REPLY)),
    "seed_late_and_reordered": completion(scsi(kind=LATE), scsi(kind=REPLY), release()),
    "seed_context_values": completion(scsi(kind=NONE), value(0, near(0)), value(0, near(0, 1)),
                                      value(0, near(0, -2)), value(0, near(0, 0x7F))),
    "seed_frame_values": completion(value(1, near(0)), value(1, near(1)), value(1, near(513)),
                                    value(1, near(514)), value(1, near(3, 1)), value(1, near(5, 48))),
    "seed_garbage_values": completion(value(2, 0xFFFFFFFE), value(2, 0x80000000), value(2, 0x12345678)),
    "seed_raw_reply_for_request": completion(scsi(kind=NONE), reply(bytes([0, 0, 0, 0]), context=1)),
    "seed_raw_reply_garbage": completion(reply(bytes(range(96)))),
    "seed_status_block_written_late": completion(scsi(kind=HOLD | REPLY, status=2),
                                                 status_block(0, SENSE), release()),
    "seed_data_written_while_outstanding": completion(scsi(kind=HOLD), data_bytes(0, 100, b"\xAA" * 64), release()),
    "seed_event_flag_and_function2": completion(event(bytes(range(32)), flag=True), event(bytes(range(32)))),
    "seed_reset_other_path": completion(scsi(address=0x80, kind=NONE), scsi(kind=NONE), bus_reset(2)),
    "seed_stop_restart_outstanding": completion(scsi(kind=NONE), restart(), scsi()),
    "seed_restart_never_ready": completion(scsi(kind=NONE), restart(255), scsi()),
    "seed_dma64": completion(scsi(flags=0x05, length=8192), dma64=True),
    "seed_dump_mode": completion(scsi(kind=REPLY, status=2, status_block=SENSE), value(1, near(16)),
                                 value(1, near(17)), event(bytes(32)), scsi(kind=NONE), bus_reset(0), dump=True),
}
for name, code, body in io_control_bodies():
    COMPLETION_SEEDS["seed_control_from_" + name] = completion(
        control(code, body, data=bytes(range(256)) * 2), bounce(0, b"\x55" * 32), event(bytes(range(32))),
        control(4 if code == 4 else code, body))


def write(target, seeds):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for name in os.listdir(folder):
        if name.startswith("seed_"):
            os.remove(os.path.join(folder, name))
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    print(f"{target}: {len(seeds)} seeds", file=sys.stderr)


if __name__ == "__main__":
    write("fuzz_startup", STARTUP_SEEDS)
    write("fuzz_completion", COMPLETION_SEEDS)
