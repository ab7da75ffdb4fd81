#!/usr/bin/env python3
"""Fails when a driver source outside platform/ uses a compiler-specific form
or includes a C library header.

The driver's sources build unchanged with clang, GCC and the Microsoft
compiler; inline asm, attributes, builtins, atomic and interlocked intrinsics
and the compilers' predefined byte-order macros live in platform/ behind named
helpers, and the C library routines the driver uses are declared there too.
Comments and string literals are not looked at.
"""
import os
import re
import sys

FOLDERS = ("driver",)
FORMS = [
    ("inline asm", re.compile(r"\b(?:__asm__|__asm|asm)\b\s*(?:volatile|__volatile__|goto)?\s*[({]")),
    ("__attribute__", re.compile(r"\b__attribute__\b")),
    ("__atomic_ builtin", re.compile(r"\b__atomic_\w+")),
    ("__builtin_ builtin", re.compile(r"\b__builtin_\w+")),
    ("__sync_ builtin", re.compile(r"\b__sync_\w+")),
    ("__declspec", re.compile(r"\b__declspec\b")),
    ("Microsoft intrinsic", re.compile(r"\b(?:_Interlocked\w+|_ReadWriteBarrier|__faststorefence|__readcr\d|"
                                       r"__writecr\d|__indword|__outdword|_mm_\w+)\b")),
    ("predefined byte-order macro", re.compile(r"\b__(?:BYTE_ORDER|ORDER_LITTLE_ENDIAN|ORDER_BIG_ENDIAN)__\b")),
]
SYSTEM_INCLUDE = re.compile(r"^\s*#\s*include\s*<([^>]+)>", re.M)


def code_only(text):
    """The text with comments and string and character literals blanked out,
    line structure kept."""
    pattern = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)
    return pattern.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)


def check(root):
    problems = []
    for folder in FOLDERS:
        base = os.path.join(root, folder)
        if not os.path.isdir(base):
            continue
        for directory, _, files in sorted(os.walk(base)):
            for name in sorted(files):
                if not name.endswith((".cpp", ".h")):
                    continue
                path = os.path.join(directory, name)
                relative = os.path.relpath(path, root)
                with open(path) as f:
                    text = f.read()
                found = []
                for match in SYSTEM_INCLUDE.finditer(text):
                    found.append((text.count("\n", 0, match.start()) + 1, f"includes <{match.group(1)}>"))
                code = code_only(text)
                for what, pattern in FORMS:
                    for match in pattern.finditer(code):
                        found.append((code.count("\n", 0, match.start()) + 1, f"{what}: {match.group(0).strip()}"))
                problems += [f"{relative}:{line}: {what}" for line, what in sorted(found)]
    return problems


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "."
    problems = check(root)
    if problems:
        print("compiler-specific forms or C library headers outside platform/ "
              "(use the helpers of platform/compiler.h and platform/c_library.h):")
        print("\n".join(problems))
        return 1
    print("the driver's sources use no compiler-specific form and include no C library header")
    return 0


if __name__ == "__main__":
    sys.exit(main())
