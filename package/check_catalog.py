#!/usr/bin/env python3
"""Checks the driver package's signed catalog with osslsigncode.

- The catalog's signature verifies against the test certificate, and its
  members are exactly the files the package installs from it: the image and
  the INF (not the PDB, which the package carries beside them).
- zetro.sys verifies against the catalog (osslsigncode verify -catalog, which
  computes the image's Authenticode hash).
- Every other member (the INF: osslsigncode hashes no flat file against a
  catalog) has, as its SHA-256, the digest osslsigncode lists for it.

A changed byte in any member fails the check, naming the file.
"""
import argparse
import hashlib
import os
import re
import subprocess
import sys

MEMBERS = ["zetro.inf", "zetro.sys"]
PE_MEMBERS = {"zetro.sys"}


def run(tool, *arguments):
    result = subprocess.run([tool, *arguments], capture_output=True, text=True)
    return result.returncode, result.stdout + result.stderr


def listed_members(text):
    """File name -> hex digest, from osslsigncode's listing of the members."""
    members = {}
    for block in text.split("\n\n"):
        names = re.findall(r"File name: (\S+)", block)
        digest = re.search(r"Message digest: ([0-9A-F]+)", block)
        if digest:
            for name in names:
                if not re.fullmatch(r"\d+:[\d.]+", name):  # the OSAttr value, which osslsigncode lists too
                    members[name] = digest.group(1).lower()
    return members


def main():
    parser = argparse.ArgumentParser(description="Checks the package's catalog.")
    parser.add_argument("--package", required=True)
    parser.add_argument("--certificate", required=True, help="the test certificate (PEM)")
    parser.add_argument("--osslsigncode", default="osslsigncode")
    args = parser.parse_args()
    catalog = os.path.join(args.package, "zetro.cat")
    problems = []

    code, text = run(args.osslsigncode, "verify", "-verbose", "-CAfile", args.certificate, "-in", catalog)
    if code != 0 or "Signature verification: ok" not in text:
        problems.append(f"the catalog's signature does not verify:\n{text}")
    members = listed_members(text)
    if sorted(members) != MEMBERS:
        problems.append(f"the catalog lists {' '.join(sorted(members)) or 'nothing'}, not {' '.join(MEMBERS)}")

    for name in MEMBERS:
        path = os.path.join(args.package, name)
        if name in PE_MEMBERS:
            code, text = run(args.osslsigncode, "verify", "-CAfile", args.certificate, "-catalog", catalog,
                             "-in", path)
            if code != 0 or "Signature verification: ok" not in text:
                problems.append(f"{name} does not verify against the catalog:\n{text}")
            else:
                print(f"{name}: verified against the catalog by osslsigncode")
        elif name in members:
            with open(path, "rb") as f:
                digest = hashlib.sha256(f.read()).hexdigest()
            if digest != members[name]:
                problems.append(f"{name} has SHA-256 {digest}, the catalog lists {members[name]}")
            else:
                print(f"{name}: SHA-256 {digest}, as the catalog lists it")
    if problems:
        print(f"{catalog}: catalog check failed:\n" + "\n".join(problems))
        return 1
    print(f"{catalog}: signature ok, members {' '.join(MEMBERS)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
