#!/usr/bin/env python3
"""Checks the kernel image zetro.sys: what the Windows kernel's loader and the
port driver require of a storage miniport, and what this driver promises.

Each check is a sub-command, so that every one is a test of its own:

  headers   PE32+ for AMD64, native subsystem, entry point DriverEntry,
            relocatable (dynamic base, relocations not stripped)
  imports   exactly the exports the .def files list, module by module
  tls       no thread-local storage
  writable  no writable section beyond the allowed list
  runtime   no C or C++ runtime symbol, nothing linked from outside our
            objects but the import thunks
  unwind    a .pdata entry for every function with a frame, frameless leaf
            functions only without one, every other byte of code padding or
            an import thunk
  reloc     a base-relocation section whose entries lie inside the image
  frames    no function's frame above FRAME_BOUND bytes (the image has no
            stack probes: a frame must never skip the guard page), and no
            frame that changes size at run time
  isa       no VEX, EVEX or XOP instruction (AVX and later), no x87 and no
            MMX instruction: the kernel saves none of that state for a driver
  privileged  no privileged instruction outside the routines named by
            --privileged-in (the configuration-port routine)
  indirect  no indirect call, and no indirect jump but the import thunks
  cet       the image is marked compatible with hardware shadow stacks
            (the /CETCOMPAT extended characteristic in its debug directory)
  symbols   the debug directory names the PDB by a file name without a
            folder; the PDB beside the image (--pdb) has the image's GUID and
            age and its public symbols, and holds no path of the folder
            given by --foreign-path (the clone)

The headers, imports and relocations are read with llvm-readobj, the function
list from the linker's map, the .pdata and .text bytes from the image itself.
"""
import argparse
import os
import re
import struct
import subprocess
import sys

IMAGE_SCN_CNT_CODE = 0x00000020
IMAGE_SCN_MEM_WRITE = 0x80000000
IMAGE_FILE_RELOCS_STRIPPED = 0x0001
IMAGE_FILE_EXECUTABLE_IMAGE = 0x0002
IMAGE_FILE_DLL = 0x2000
IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE = 0x0040
INT3 = 0xCC
RUNTIME_FUNCTION_SIZE = 12

# Names the C and C++ runtimes bring: constructors and destructors of
# statics, operator new and delete, exception and type information, stack
# checks, security cookies, floating-point markers.
RUNTIME_SYMBOL = re.compile(
    r"^(\?\?[23]@|\?\?_[UV]@|\?\?_7|\?\?_R|__CxxFrameHandler|_CxxThrowException|__std_|_purecall"
    r"|\?\?__[EF]|_Init_thread|atexit$|_onexit|__security_|__GSHandlerCheck|__chkstk|__C_specific_handler"
    r"|_fltused|__dyn_tls|_tls_|__tlregdtor|__scrt_|_initterm|__acrt_|__vcrt_|type_info)")


class CheckFailed(Exception):
    pass


def readobj(tool, image, *options):
    result = subprocess.run([tool, *options, image], capture_output=True, text=True)
    if result.returncode != 0:
        raise CheckFailed(f"{tool} {' '.join(options)} failed: {result.stderr.strip()}")
    return result.stdout


def header_value(text, name):
    match = re.search(rf"^\s*{name}: (.+)$", text, re.M)
    if not match:
        raise CheckFailed(f"llvm-readobj reports no {name}")
    return match.group(1).strip()


def number(text):
    match = re.search(r"\((0x[0-9A-Fa-f]+)\)\s*$", text) or re.match(r"(0x[0-9A-Fa-f]+|\d+)", text)
    return int(match.group(1), 0)


class Image:
    """The section table and raw bytes of a PE image, read directly."""

    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        pe = struct.unpack_from("<I", self.data, 0x3C)[0]
        (self.machine, count, _, _, _, optional_size, self.characteristics) = struct.unpack_from(
            "<HHIIIHH", self.data, pe + 4)
        optional = pe + 24
        self.image_base = struct.unpack_from("<Q", self.data, optional + 24)[0]
        self.size_of_image = struct.unpack_from("<I", self.data, optional + 56)[0]
        self.sections = []
        table = optional + optional_size
        for index in range(count):
            name, vsize, rva, raw_size, raw_offset = struct.unpack_from("<8sIIII", self.data, table + 40 * index)
            flags = struct.unpack_from("<I", self.data, table + 40 * index + 36)[0]
            self.sections.append({
                "name": name.rstrip(b"\0").decode("ascii", "replace"),
                "vsize": vsize, "rva": rva, "raw_size": raw_size, "raw_offset": raw_offset, "flags": flags})

    def section(self, name):
        for section in self.sections:
            if section["name"] == name:
                return section
        return None

    def read(self, rva, size):
        for section in self.sections:
            if section["rva"] <= rva and rva + size <= section["rva"] + max(section["vsize"], section["raw_size"]):
                offset = section["raw_offset"] + rva - section["rva"]
                return self.data[offset:offset + size]
        raise CheckFailed(f"RVA 0x{rva:x} (+{size}) lies in no section")


def read_map(path):
    """Symbols of the linker's map: (section number, offset, name, object)."""
    symbols = []
    pattern = re.compile(r"^\s*([0-9a-fA-F]{4}):([0-9a-fA-F]{8})\s+(\S+)\s+[0-9a-fA-F]{16}\s+(\S+)\s*$")
    with open(path) as f:
        for line in f:
            match = pattern.match(line)
            if match:
                symbols.append((int(match.group(1), 16), int(match.group(2), 16), match.group(3), match.group(4)))
    if not symbols:
        raise CheckFailed(f"{path}: no symbols in the map")
    return symbols


def read_defs(paths):
    """Expected imports: module name -> set of export names, from .def files."""
    expected = {}
    for path in paths:
        module, names, in_exports = None, set(), False
        with open(path) as f:
            for raw in f:
                line = raw.split(";", 1)[0].strip()
                if not line:
                    continue
                if line.upper().startswith("LIBRARY"):
                    module = line.split(None, 1)[1].strip().strip('"')
                elif line.upper() == "EXPORTS":
                    in_exports = True
                elif in_exports:
                    names.add(line.split()[0])
        if module is None:
            raise CheckFailed(f"{path}: no LIBRARY line")
        expected[module.lower()] = names
    return expected


def check_headers(args):
    text = readobj(args.readobj, args.image, "--file-headers")
    if header_value(text, "Machine") != "IMAGE_FILE_MACHINE_AMD64 (0x8664)":
        raise CheckFailed(f"machine is {header_value(text, 'Machine')}, not AMD64")
    if number(header_value(text, "Magic")) != 0x20B:
        raise CheckFailed(f"optional header magic {header_value(text, 'Magic')}, not PE32+ (0x20B)")
    subsystem = header_value(text, "Subsystem")
    if subsystem != "IMAGE_SUBSYSTEM_NATIVE (0x1)":
        raise CheckFailed(f"subsystem is {subsystem}, not native")
    entry = number(header_value(text, "AddressOfEntryPoint"))
    image = Image(args.image)
    named = [(section, offset) for section, offset, name, _ in read_map(args.map) if name == "DriverEntry"]
    if not named:
        raise CheckFailed("the map has no DriverEntry")
    section, offset = named[0]
    entry_rva = image.sections[section - 1]["rva"] + offset
    if entry != entry_rva:
        raise CheckFailed(f"entry point RVA 0x{entry:x} is not DriverEntry (0x{entry_rva:x})")
    if not image.characteristics & IMAGE_FILE_EXECUTABLE_IMAGE or image.characteristics & IMAGE_FILE_DLL:
        raise CheckFailed(f"file characteristics 0x{image.characteristics:x}: not an executable image, or a DLL")
    if image.characteristics & IMAGE_FILE_RELOCS_STRIPPED:
        raise CheckFailed("relocations stripped: the kernel cannot load the image away from its base")
    flags = re.search(r"ImageOptionalHeader \{.*?Characteristics \[ \((0x[0-9A-Fa-f]+)\)", text, re.S)
    if not flags or not int(flags.group(1), 16) & IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE:
        raise CheckFailed("the image is not marked dynamic base")
    print(f"PE32+ AMD64, native subsystem, entry DriverEntry at RVA 0x{entry:x}, dynamic base")


def check_imports(args):
    expected = read_defs(args.defs)
    text = readobj(args.readobj, args.image, "--coff-imports")
    found = {}
    for block in re.findall(r"^Import \{(.*?)^\}", text, re.M | re.S):
        module = re.search(r"Name: (\S+)", block).group(1).lower()
        found.setdefault(module, set()).update(re.findall(r"Symbol: (\S+)", block))
    if re.search(r"DelayImport", text):
        raise CheckFailed("the image has delay-load imports")
    problems = []
    for module in sorted(set(found) | set(expected)):
        for name in sorted(found.get(module, set()) - expected.get(module, set())):
            problems.append(f"unexpected import {module}!{name}")
        for name in sorted(expected.get(module, set()) - found.get(module, set())):
            problems.append(f"listed import not used: {module}!{name}")
    if problems:
        raise CheckFailed("\n".join(problems))
    for module in sorted(found):
        print(f"{module}: {' '.join(sorted(found[module]))}")


def check_tls(args):
    text = readobj(args.readobj, args.image, "--file-headers")
    if number(header_value(text, "TLSTableRVA")) or number(header_value(text, "TLSTableSize")):
        raise CheckFailed("the image has a TLS directory")
    image = Image(args.image)
    if any(section["name"].startswith(".tls") for section in image.sections):
        raise CheckFailed("the image has a .tls section")
    print("no TLS directory, no .tls section")


def check_writable(args):
    allowed = set()
    with open(args.allowed) as f:
        for raw in f:
            line = raw.split("#", 1)[0].strip()
            if line:
                allowed.add(line)
    image = Image(args.image)
    writable = [s["name"] for s in image.sections if s["flags"] & IMAGE_SCN_MEM_WRITE]
    extra = [name for name in writable if name not in allowed]
    if extra:
        raise CheckFailed("writable sections not allowed: " + " ".join(extra))
    print("sections: " + " ".join(f"{s['name']}(0x{s['flags']:08x})" for s in image.sections))
    print("writable: " + (" ".join(writable) if writable else "none"))


def check_runtime(args):
    modules = {module.split(".")[0] for module in read_defs(args.defs)}
    problems = []
    for _, _, name, origin in read_map(args.map):
        if RUNTIME_SYMBOL.search(name):
            problems.append(f"runtime symbol {name} from {origin}")
        if not origin.endswith(".obj") and origin.split(":")[0] not in modules and origin != "<linker>":
            problems.append(f"{name} comes from {origin}, neither our objects nor an import library")
    image = Image(args.image)
    for section in image.sections:
        if section["name"].startswith(".CRT") or section["name"] in (".tls", ".init", ".ctors", ".dtors"):
            problems.append(f"section {section['name']} of the C runtime")
    if problems:
        raise CheckFailed("\n".join(problems))
    print("no C or C++ runtime symbol; everything from our objects or the import libraries")


def runtime_functions(image):
    pdata = image.section(".pdata")
    if pdata is None:
        raise CheckFailed("the image has no .pdata section")
    raw = image.read(pdata["rva"], pdata["vsize"])
    if len(raw) % RUNTIME_FUNCTION_SIZE:
        raise CheckFailed(f".pdata size {len(raw)} is not a whole number of entries")
    return [struct.unpack_from("<III", raw, i) for i in range(0, len(raw), RUNTIME_FUNCTION_SIZE)]


def disassemble(objdump, path, start, stop):
    """(address, mnemonic, operands) of the instructions from start to stop."""
    result = subprocess.run([objdump, "-d", "--no-show-raw-insn", f"--start-address=0x{start:x}",
                             f"--stop-address=0x{stop:x}", path], capture_output=True, text=True)
    if result.returncode != 0:
        raise CheckFailed(f"{objdump} -d failed: {result.stderr.strip()}")
    instructions = []
    for line in result.stdout.splitlines():
        match = re.match(r"^\s*([0-9a-f]+):\s+(\S+)\s*(.*)$", line)
        if match:
            instructions.append((int(match.group(1), 16), match.group(2), match.group(3).strip()))
    return instructions


PADDING = re.compile(r"^(nop[wl]?|int3|data16|cs)$")
FRAME_CHANGE = re.compile(r"^(push|pop|call|enter|leave)")


def check_unwind(args):
    """Every function that moves the stack pointer, saves a register or calls
    has a .pdata entry starting at its first byte. The x64 unwinder needs none
    for a frameless leaf function (one that leaves RSP on its return address
    throughout), so a function without an entry must be one; every other byte
    of code is an import thunk or padding."""
    image = Image(args.image)
    entries = runtime_functions(image)
    problems = []
    previous_end = 0
    for begin, end, unwind in entries:
        if begin >= end or begin < previous_end:
            problems.append(f".pdata entry 0x{begin:x}-0x{end:x} unsorted, empty or overlapping")
        previous_end = end
        if not any(s["flags"] & IMAGE_SCN_CNT_CODE and s["rva"] <= begin and end <= s["rva"] + s["vsize"]
                   for s in image.sections):
            problems.append(f".pdata entry 0x{begin:x}-0x{end:x} lies outside the code")
            continue
        info = image.read(unwind & ~1, 4)
        if info[0] & 7 != 1:
            problems.append(f"unwind information of 0x{begin:x} has version {info[0] & 7}, not 1")
    starts = {begin for begin, _, _ in entries}

    code_sections = [i for i, s in enumerate(image.sections, 1) if s["flags"] & IMAGE_SCN_CNT_CODE]
    functions, thunks = [], []
    for section, offset, name, origin in read_map(args.map):
        if section in code_sections:
            rva = image.sections[section - 1]["rva"] + offset
            (functions if origin.endswith(".obj") else thunks).append((rva, name))
    boundaries = sorted({rva for rva, _ in functions + thunks} | starts)

    leaves = {}
    for rva, name in functions:
        if rva not in starts:
            later = [b for b in boundaries if b > rva]
            leaves[rva] = (name, later[0] if later else None)
    thunk_starts = {rva for rva, _ in thunks}

    # The stretches of code outside every .pdata entry, each decoded from its
    # own first byte (jump tables inside functions would otherwise put the
    # decoder off its instruction boundaries).
    for index in code_sections:
        section = image.sections[index - 1]
        covered = sorted((b, e) for b, e, _ in entries if section["rva"] <= b < section["rva"] + section["vsize"])
        gaps, cursor = [], section["rva"]
        for begin, end in covered:
            if begin > cursor:
                gaps.append((cursor, begin))
            cursor = max(cursor, end)
        if cursor < section["rva"] + section["vsize"]:
            gaps.append((cursor, section["rva"] + section["vsize"]))
        for lo, hi in gaps:
            for address, mnemonic, operands in disassemble(args.objdump, args.image, image.image_base + lo,
                                                           image.image_base + hi):
                rva = address - image.image_base
                if rva in thunk_starts:
                    if mnemonic != "jmpq" or "(%rip)" not in operands:
                        problems.append(f"import thunk at RVA 0x{rva:x} is not an indirect jump")
                    continue
                if PADDING.match(mnemonic):
                    continue
                leaf = next(((name, start) for start, (name, stop) in leaves.items()
                             if start <= rva and (stop is None or rva < stop)), None)
                if leaf is None:
                    problems.append(f"code at RVA 0x{rva:x} ({mnemonic} {operands}) lies in no function")
                elif FRAME_CHANGE.match(mnemonic) or re.search(r"%rsp$", operands):
                    problems.append(f"function {leaf[0]} changes its frame ({mnemonic} {operands} at "
                                    f"RVA 0x{rva:x}) but has no .pdata entry")
    if problems:
        raise CheckFailed("\n".join(problems))
    print(f"{len(entries)} .pdata entries, one at the start of each of the {len(functions) - len(leaves)} "
          f"functions with a frame; {len(leaves)} frameless leaf functions; {len(thunks)} import thunks")


# The largest frame a function may have: half a page. The image is built
# without stack probes, so a frame must stay below the 4 KiB guard page of the
# kernel stack, with room for what the frame's callee pushes before it probes
# nothing either.
FRAME_BOUND = 2048

UWOP_PUSH_NONVOL, UWOP_ALLOC_LARGE, UWOP_ALLOC_SMALL = 0, 1, 2
UWOP_SAVE_NONVOL, UWOP_SAVE_NONVOL_FAR, UWOP_EPILOG = 4, 5, 6
UWOP_SAVE_XMM128, UWOP_SAVE_XMM128_FAR, UWOP_PUSH_MACHFRAME = 8, 9, 10
UNW_FLAG_CHAININFO = 0x4
# Extra slots each unwind operation takes after its own.
UNWIND_EXTRA_SLOTS = {UWOP_SAVE_NONVOL: 1, UWOP_SAVE_NONVOL_FAR: 2, UWOP_EPILOG: 1, 7: 2,
                      UWOP_SAVE_XMM128: 1, UWOP_SAVE_XMM128_FAR: 2}


def unwind_frame_size(image, unwind_rva):
    """Bytes the prologue described by the unwind information at unwind_rva
    takes below the return address: pushes and allocations."""
    header = image.read(unwind_rva, 4)
    count = header[2]
    codes = image.read(unwind_rva + 4, 2 * count)
    slots = [struct.unpack_from("<H", codes, 2 * i)[0] for i in range(count)]
    size, i = 0, 0
    while i < count:
        op, info = (slots[i] >> 8) & 0xF, slots[i] >> 12
        if op == UWOP_PUSH_NONVOL:
            size += 8
        elif op == UWOP_ALLOC_SMALL:
            size += info * 8 + 8
        elif op == UWOP_ALLOC_LARGE:
            if info == 0:
                size += slots[i + 1] * 8
                i += 1
            else:
                size += slots[i + 1] | slots[i + 2] << 16
                i += 2
        elif op == UWOP_PUSH_MACHFRAME:
            size += 48 if info else 40
        else:
            i += UNWIND_EXTRA_SLOTS.get(op, 0)
        i += 1
    return size


def code_functions(image, map_path):
    """(start RVA, end RVA, name) of every function and import thunk in the
    code sections, each ending where the next begins."""
    code_sections = [i for i, s in enumerate(image.sections, 1) if s["flags"] & IMAGE_SCN_CNT_CODE]
    starts = {}
    for section, offset, name, origin in read_map(map_path):
        if section in code_sections:
            starts.setdefault(image.sections[section - 1]["rva"] + offset, name)
    functions = []
    for index in code_sections:
        section = image.sections[index - 1]
        inside = sorted(rva for rva in starts if section["rva"] <= rva < section["rva"] + section["vsize"])
        for k, rva in enumerate(inside):
            end = inside[k + 1] if k + 1 < len(inside) else section["rva"] + section["vsize"]
            functions.append((rva, end, starts[rva]))
    return functions


LINE = re.compile(r"^\s*([0-9a-f]+):\s+((?:[0-9a-f]{2} )+)\s*(\S+)?\s*(.*)$")
LEGACY_PREFIXES = {0x66, 0x67, 0xF2, 0xF3, 0xF0, 0x2E, 0x36, 0x3E, 0x26, 0x64, 0x65}


def disassemble_functions(args, image):
    """function name -> [(rva, bytes, mnemonic, operands)] for every
    function of the code, disassembled from its own first byte."""
    result = {}
    for begin, end, name in code_functions(image, args.map):
        out = subprocess.run([args.objdump, "-d", f"--start-address=0x{image.image_base + begin:x}",
                              f"--stop-address=0x{image.image_base + end:x}", args.image],
                             capture_output=True, text=True)
        if out.returncode != 0:
            raise CheckFailed(f"{args.objdump} -d failed: {out.stderr.strip()}")
        instructions = []
        for line in out.stdout.splitlines():
            match = LINE.match(line)
            if match:
                raw = bytes(int(b, 16) for b in match.group(2).split())
                operands = match.group(4).split("#", 1)[0].strip()  # without objdump's comment
                instructions.append((int(match.group(1), 16) - image.image_base, raw, match.group(3) or "",
                                     operands))
        result[name] = instructions
    return result


def opcode_start(raw):
    """Index of the opcode byte (after legacy prefixes and REX)."""
    i = 0
    while i < len(raw) and raw[i] in LEGACY_PREFIXES:
        i += 1
    if i < len(raw) and raw[i] & 0xF0 == 0x40:
        i += 1
    return i


def check_frames(args):
    image = Image(args.image)
    names = {begin: name for begin, _, name in code_functions(image, args.map)}
    problems, largest = [], (0, None)
    for begin, _, unwind in runtime_functions(image):
        info = image.read(unwind & ~1, 1)[0]
        if (info >> 3) & UNW_FLAG_CHAININFO:
            continue
        size = unwind_frame_size(image, unwind & ~1)
        name = names.get(begin, f"RVA 0x{begin:x}")
        if size > largest[0]:
            largest = (size, name)
        if size > FRAME_BOUND:
            problems.append(f"frame of {size} bytes in {name}, above the bound of {FRAME_BOUND} "
                            "(the image has no stack probes)")
    for name, instructions in disassemble_functions(args, image).items():
        for rva, _, mnemonic, operands in instructions:
            if re.match(r"^(sub|add|and)q$", mnemonic) and operands.endswith("%rsp") and \
                    not operands.startswith("$"):
                problems.append(f"{name} sizes its frame at run time ({mnemonic} {operands} at RVA 0x{rva:x})")
            match = re.match(r"^\$(-?\d+), %rsp$", operands)
            if mnemonic == "subq" and match and int(match.group(1)) > FRAME_BOUND:
                problems.append(f"{name} allocates {match.group(1)} bytes of stack at RVA 0x{rva:x}, above the "
                                f"bound of {FRAME_BOUND}")
    if problems:
        raise CheckFailed("\n".join(problems))
    print(f"every frame at most {FRAME_BOUND} bytes; the largest {largest[0]} bytes, in {largest[1]}")


def check_isa(args):
    image = Image(args.image)
    problems, count = [], 0
    for name, instructions in disassemble_functions(args, image).items():
        for rva, raw, mnemonic, operands in instructions:
            count += 1
            i = opcode_start(raw)
            # REX never precedes a VEX or EVEX prefix: look before it too.
            j = 0
            while j < len(raw) and raw[j] in LEGACY_PREFIXES:
                j += 1
            first = raw[j] if j < len(raw) else None
            kind = None
            if first in (0xC4, 0xC5):
                kind = "VEX"
            elif first == 0x62:
                kind = "EVEX"
            elif first == 0x8F and j + 1 < len(raw) and raw[j + 1] & 0x38:
                kind = "XOP"
            elif i < len(raw) and (0xD8 <= raw[i] <= 0xDF or raw[i] == 0x9B):
                kind = "x87"
            elif re.search(r"%mm[0-7]", operands) or mnemonic == "emms":
                kind = "MMX"
            elif mnemonic == "<unknown>":
                kind = "undecodable"
            if kind:
                problems.append(f"{kind} instruction in {name} at RVA 0x{rva:x}: {mnemonic} {operands} "
                                f"({raw.hex(' ')})")
    if problems:
        raise CheckFailed("\n".join(problems))
    print(f"{count} instructions: no VEX, EVEX, XOP, x87 or MMX instruction")


PRIVILEGED = re.compile(r"^(in[lbw]?|out[lbw]?|ins[lbwd]?|outs[lbwd]?|cli|sti|hlt|lgdt|lidt|lldt|ltr|invlpg|invd"
                        r"|wbinvd|wrmsr|rdmsr|rdpmc|swapgs|clts|lmsw|sysret[lq]?|sysexit[lq]?|xsetbv|invpcid"
                        r"|wrfsbase|wrgsbase)$")


def routine_named(name, routines):
    return any(name == r or name.startswith(f"?{r}@") for r in routines)


def check_privileged(args):
    image = Image(args.image)
    problems, found = [], {}
    for name, instructions in disassemble_functions(args, image).items():
        for rva, _, mnemonic, operands in instructions:
            if PRIVILEGED.match(mnemonic) or (mnemonic.startswith("mov") and re.search(r"%[cd]r\d", operands)):
                if routine_named(name, args.privileged_in):
                    found[name] = found.get(name, 0) + 1
                else:
                    problems.append(f"privileged instruction in {name} at RVA 0x{rva:x}: {mnemonic} {operands}")
    if problems:
        raise CheckFailed("\n".join(problems))
    print("privileged instructions only in " +
          (", ".join(f"{name} ({count})" for name, count in sorted(found.items())) or "no routine"))


def check_indirect(args):
    image = Image(args.image)
    thunk_names = {name for _, _, name, origin in read_map(args.map) if not origin.endswith(".obj")}
    problems = []
    for name, instructions in disassemble_functions(args, image).items():
        for rva, _, mnemonic, operands in instructions:
            if not operands.startswith("*"):
                continue
            if mnemonic.startswith("call"):
                problems.append(f"indirect call in {name} at RVA 0x{rva:x}: {mnemonic} {operands}")
            elif mnemonic.startswith("jmp") and not (name in thunk_names and operands.endswith("(%rip)")):
                problems.append(f"indirect jump in {name} at RVA 0x{rva:x}: {mnemonic} {operands}")
    if problems:
        raise CheckFailed("\n".join(problems))
    print("no indirect call; indirect jumps only in the import thunks")


IMAGE_DLLCHARACTERISTICS_EX_CET_COMPAT = 0x1


def check_cet(args):
    text = readobj(args.readobj, args.image, "--coff-debug-directory")
    match = re.search(r"Type: ExtendedDLLCharacteristics.*?ExtendedCharacteristics \[ \((0x[0-9A-Fa-f]+)\)",
                      text, re.S)
    if not match or not int(match.group(1), 16) & IMAGE_DLLCHARACTERISTICS_EX_CET_COMPAT:
        raise CheckFailed("the image is not marked CET compatible (link with /CETCOMPAT)")
    print("marked CET compatible (IMAGE_DLLCHARACTERISTICS_EX_CET_COMPAT)")


def check_symbols(args):
    text = readobj(args.readobj, args.image, "--coff-debug-directory")
    match = re.search(r"PDBGUID: \(([0-9A-F ]+)\)\s+PDBAge: (\d+)\s+PDBFileName: (\S+)", text)
    if not match:
        raise CheckFailed("the debug directory has no CodeView entry naming a PDB (link with /DEBUG)")
    guid = bytes(int(b, 16) for b in match.group(1).split())
    age, name = int(match.group(2)), match.group(3)
    if "/" in name or "\\" in name:
        raise CheckFailed(f"the debug directory names the PDB {name}, with a folder: use /PDBALTPATH")
    if os.path.basename(args.pdb) != name:
        raise CheckFailed(f"the debug directory names {name}, not {os.path.basename(args.pdb)}")
    result = subprocess.run([args.pdbutil, "dump", "--summary", "--publics", args.pdb], capture_output=True,
                            text=True)
    if result.returncode != 0:
        raise CheckFailed(f"{args.pdbutil} cannot read {args.pdb}: {result.stderr.strip()}")
    summary = re.search(r"Age: (\d+)\s+GUID: \{([0-9A-F-]+)\}", result.stdout)
    if not summary:
        raise CheckFailed(f"{args.pdbutil} reports no GUID for {args.pdb}")
    fields = summary.group(2).split("-")
    pdb_guid = (bytes.fromhex(fields[0])[::-1] + bytes.fromhex(fields[1])[::-1] + bytes.fromhex(fields[2])[::-1]
                + bytes.fromhex(fields[3] + fields[4]))
    if pdb_guid != guid or int(summary.group(1)) != age:
        raise CheckFailed(f"{args.pdb} is not the image's PDB (GUID or age differ)")
    if "DriverEntry" not in result.stdout:
        raise CheckFailed(f"{args.pdb} has no public symbol DriverEntry")
    with open(args.pdb, "rb") as f:
        data = f.read()
    if args.foreign_path:
        for encoded in (args.foreign_path.encode(), args.foreign_path.encode("utf-16-le")):
            if encoded in data:
                raise CheckFailed(f"{args.pdb} holds the path {args.foreign_path}")
    print(f"the debug directory names {name}; the PDB matches the image and holds no path of the clone")


def check_reloc(args):
    image = Image(args.image)
    reloc = image.section(".reloc")
    if reloc is None:
        raise CheckFailed("the image has no .reloc section")
    text = readobj(args.readobj, args.image, "--file-headers", "--coff-basereloc")
    if number(header_value(text, "BaseRelocationTableSize")) == 0:
        raise CheckFailed("the base-relocation directory is empty")
    entries = re.findall(r"Type: (\S+)\s+Address: (0x[0-9A-Fa-f]+)", text)
    real = [(kind, int(address, 16)) for kind, address in entries if kind != "ABSOLUTE"]
    if not real:
        raise CheckFailed("the base-relocation section holds no relocation")
    for kind, address in real:
        if kind != "DIR64":
            raise CheckFailed(f"relocation of type {kind} at 0x{address:x}; an x64 image has DIR64 only")
        target = struct.unpack("<Q", image.read(address, 8))[0] - image.image_base
        if not 0 <= target < image.size_of_image:
            raise CheckFailed(f"relocated address at RVA 0x{address:x} points outside the image")
    print(f".reloc holds {len(real)} DIR64 relocation(s), all inside the image")


def main():
    parser = argparse.ArgumentParser(description="Checks the kernel image zetro.sys.")
    parser.add_argument("check", choices=["headers", "imports", "tls", "writable", "runtime", "unwind", "reloc",
                                          "frames", "isa", "privileged", "indirect", "cet", "symbols"])
    parser.add_argument("--image", required=True)
    parser.add_argument("--map", help="the linker's map of the image")
    parser.add_argument("--readobj", default="llvm-readobj")
    parser.add_argument("--objdump", default="llvm-objdump")
    parser.add_argument("--defs", nargs="*", default=[], help=".def files listing the allowed imports")
    parser.add_argument("--allowed", help="file listing the writable sections the driver declares")
    parser.add_argument("--pdb", help="the image's PDB")
    parser.add_argument("--pdbutil", default="llvm-pdbutil")
    parser.add_argument("--foreign-path", help="a folder whose path the PDB must not hold")
    parser.add_argument("--privileged-in", nargs="*", default=[],
                        help="routines (by unmangled name) allowed privileged instructions")
    args = parser.parse_args()
    checks = {"headers": check_headers, "imports": check_imports, "tls": check_tls, "writable": check_writable,
              "runtime": check_runtime, "unwind": check_unwind, "reloc": check_reloc, "frames": check_frames,
              "isa": check_isa, "privileged": check_privileged, "indirect": check_indirect, "cet": check_cet,
              "symbols": check_symbols}
    try:
        checks[args.check](args)
    except CheckFailed as failure:
        print(f"{args.image}: {args.check} check failed:\n{failure}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
