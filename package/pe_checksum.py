#!/usr/bin/env python3
"""Computes, writes or verifies the checksum field of a PE image.

The checksum is the image's 16-bit one's-complement-style sum: every 16-bit
little-endian word of the file is added with the carry folded back into the
low 16 bits, the checksum field itself counted as zero, an odd last byte
counted as a word of its own; the file's length is added to the folded sum.
The kernel refuses a driver whose checksum field does not hold this value.
"""
import argparse
import struct
import sys

PE_SIGNATURE = b"PE\0\0"
# Offset of CheckSum in the optional header (the same for PE32 and PE32+).
CHECKSUM_OFFSET_IN_OPTIONAL_HEADER = 64
COFF_HEADER_SIZE = 20


def checksum_field_offset(image: bytes) -> int:
    if len(image) < 0x40 or image[:2] != b"MZ":
        raise ValueError("not a PE image: no MZ header")
    pe_offset = struct.unpack_from("<I", image, 0x3C)[0]
    if image[pe_offset:pe_offset + 4] != PE_SIGNATURE:
        raise ValueError("not a PE image: no PE signature")
    field = pe_offset + 4 + COFF_HEADER_SIZE + CHECKSUM_OFFSET_IN_OPTIONAL_HEADER
    if field + 4 > len(image):
        raise ValueError("not a PE image: truncated optional header")
    return field


def compute(image: bytes) -> int:
    field = checksum_field_offset(image)
    data = bytearray(image)
    data[field:field + 4] = b"\0\0\0\0"
    if len(data) % 2:
        data.append(0)
    total = sum(struct.unpack("<%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return (total + len(image)) & 0xFFFFFFFF


def stored(image: bytes) -> int:
    return struct.unpack_from("<I", image, checksum_field_offset(image))[0]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    mode = parser.add_mutually_exclusive_group(required=True)
    mode.add_argument("--write", action="store_true", help="write the checksum into the image")
    mode.add_argument("--verify", action="store_true", help="fail unless the stored checksum is right")
    mode.add_argument("--print", action="store_true", help="print the computed checksum")
    parser.add_argument("image")
    args = parser.parse_args()

    with open(args.image, "rb") as f:
        image = f.read()
    try:
        value = compute(image)
    except ValueError as error:
        print(f"{args.image}: {error}", file=sys.stderr)
        return 1
    if args.write:
        field = checksum_field_offset(image)
        with open(args.image, "r+b") as f:
            f.seek(field)
            f.write(struct.pack("<I", value))
        return 0
    if args.print:
        print(f"0x{value:08x}")
        return 0
    if stored(image) != value:
        print(f"{args.image}: checksum field 0x{stored(image):08x}, image sums to 0x{value:08x}")
        return 1
    print(f"{args.image}: checksum 0x{value:08x} is correct")
    return 0


if __name__ == "__main__":
    sys.exit(main())
