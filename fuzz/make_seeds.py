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
