#!/usr/bin/env python3
"""Copies the files of a folder to another and changes one byte of one of them:
   flip_byte.py FROM TO FILE OFFSET"""
import os
import shutil
import sys

source, target, name, offset = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4], 0)
shutil.rmtree(target, ignore_errors=True)
shutil.copytree(source, target)
with open(os.path.join(target, name), "r+b") as f:
    f.seek(offset)
    byte = f.read(1)
    f.seek(offset)
    f.write(bytes([byte[0] ^ 0x01]))
