#!/usr/bin/env python3
"""Checks the driver package's INF against the driver and the package.

- The hardware IDs of the INF's models are exactly the PCI identities that
  discovery accepts (read from IsSupportedIdentity in discovery's source and
  the constants it compares with), each as PCI\\VEN_vvvv&DEV_dddd.
- Every file the INF names (source disk files, files copied, the service
  binary, a catalog) is in the package folder, and every file copied is a
  source disk file.
- Every install section a model names exists and adds the service.
"""
import argparse
import os
import re
import sys


class CheckFailed(Exception):
    pass


def strip_comment(line):
    """The line without its comment: a ';' outside double quotes."""
    quoted = False
    for index, char in enumerate(line):
        if char == '"':
            quoted = not quoted
        elif char == ";" and not quoted:
            return line[:index]
    return line


def read_inf(path):
    """Sections of the INF: lower-case name -> list of (key or None, [values])."""
    sections = {}
    current = None
    with open(path, encoding="utf-8-sig") as f:
        for number, raw in enumerate(f, 1):
            line = strip_comment(raw).strip()
            if not line:
                continue
            header = re.fullmatch(r"\[([^\]]+)\]", line)
            if header:
                current = sections.setdefault(header.group(1).strip().lower(), [])
                continue
            if current is None:
                raise CheckFailed(f"{path}:{number}: a line outside any section")
            key, sep, value = line.partition("=")
            if sep:
                current.append((key.strip(), [v.strip() for v in value.split(",")]))
            else:
                current.append((None, [v.strip() for v in line.split(",")]))
    return sections


def section(sections, name):
    if name.lower() not in sections:
        raise CheckFailed(f"the INF has no section [{name}]")
    return sections[name.lower()]


def directive(sections, name, key):
    values = [v for k, v in section(sections, name) if k is not None and k.lower() == key.lower()]
    return values


def accepted_identities(source_dir):
    """The (vendor, device) pairs discovery accepts."""
    source = open(os.path.join(source_dir, "discovery", "find_adapter.cpp")).read()
    match = re.search(r"IsSupportedIdentity\(USHORT VendorId, USHORT DeviceId\)\s*\{(.*?)\n\}", source, re.S)
    if not match:
        raise CheckFailed("discovery/find_adapter.cpp has no IsSupportedIdentity(VendorId, DeviceId)")
    body = match.group(1)
    vendor_names = re.findall(r"VendorId == (\w+)", body)
    device_names = re.findall(r"DeviceId == (\w+)", body)
    if not vendor_names or not device_names or not re.search(r"return VendorOk && DeviceOk;", body):
        raise CheckFailed("IsSupportedIdentity no longer accepts any listed vendor with any listed device; "
                          "update this checker to read its new form")
    constants = {}
    for folder in ("discovery", "driver", "controller"):
        for name in os.listdir(os.path.join(source_dir, folder)):
            if name.endswith(".h"):
                text = open(os.path.join(source_dir, folder, name)).read()
                for constant, value in re.findall(r"#define (\w+) (0x[0-9A-Fa-f]+)\b", text):
                    constants[constant] = int(value, 16)

    def resolve(name):
        if name not in constants:
            raise CheckFailed(f"IsSupportedIdentity compares with {name}, which no discovery header defines")
        return constants[name]

    return {(resolve(v), resolve(d)) for v in vendor_names for d in device_names}


def inf_hardware_ids(sections):
    """Hardware IDs of every model section the [Manufacturer] section names,
    with the install section each one uses."""
    ids = {}
    for _, values in section(sections, "Manufacturer"):
        models, decorations = values[0], values[1:]
        names = [f"{models}.{d}" for d in decorations] if decorations else [models]
        for name in names:
            if name.lower() not in sections:
                continue
            for _, model in sections[name.lower()]:
                if len(model) < 2:
                    raise CheckFailed(f"model line in [{name}] names no hardware ID")
                install, hardware_ids = model[0], model[1:]
                for hardware_id in hardware_ids:
                    ids[hardware_id.upper()] = install
    if not ids:
        raise CheckFailed("the INF's models name no hardware ID")
    return ids


def check_ids(sections, source_dir):
    ids = inf_hardware_ids(sections)
    expected = {f"PCI\\VEN_{v:04X}&DEV_{d:04X}" for v, d in accepted_identities(source_dir)}
    problems = [f"hardware ID not accepted by discovery: {i}" for i in sorted(set(ids) - expected)]
    problems += [f"identity accepted by discovery missing from the INF: {i}" for i in sorted(expected - set(ids))]
    for install in sorted(set(ids.values())):
        section(sections, install)
        services = directive(sections, install + ".Services", "AddService")
        if not services:
            raise CheckFailed(f"[{install}.Services] adds no service")
    if problems:
        raise CheckFailed("\n".join(problems))
    return ids


def named_files(sections):
    """Files the INF names: source disk files, copied files, service binaries
    and catalogs."""
    source_files = set()
    for name in sections:
        if name == "sourcedisksfiles" or name.startswith("sourcedisksfiles."):
            source_files |= {key.lower() for key, _ in sections[name] if key}
    copied = set()
    for name, lines in sections.items():
        for key, values in lines:
            if key and key.lower() == "copyfiles":
                for target in values:
                    if target.startswith("@"):
                        copied.add(target[1:].lower())
                    elif target:
                        copied |= {v[0].lower() for _, v in section(sections, target) if v and v[0]}
    binaries = set()
    for name, lines in sections.items():
        for key, values in lines:
            if key and key.lower() == "servicebinary":
                binaries.add(values[0].replace("/", "\\").split("\\")[-1].lower())
            if key and key.lower().startswith("catalogfile"):
                binaries.add(values[0].lower())
    return source_files, copied, binaries


def check_files(sections, package_dir):
    source_files, copied, binaries = named_files(sections)
    present = {name.lower() for name in os.listdir(package_dir)}
    problems = [f"{name} is named by the INF but not in the package" for name in
                sorted((source_files | copied | binaries) - present)]
    problems += [f"{name} is copied but not a source disk file" for name in sorted(copied - source_files)]
    problems += [f"service binary {name} is never copied" for name in sorted(binaries - copied)
                 if not name.endswith(".cat")]
    if problems:
        raise CheckFailed("\n".join(problems))
    return sorted(source_files | copied | binaries)


def main():
    parser = argparse.ArgumentParser(description="Checks the driver package's INF.")
    parser.add_argument("--inf", required=True)
    parser.add_argument("--package", required=True, help="the package folder")
    parser.add_argument("--source", required=True, help="the repository, for discovery's source")
    args = parser.parse_args()
    try:
        sections = read_inf(args.inf)
        ids = check_ids(sections, args.source)
        files = check_files(sections, args.package)
    except CheckFailed as failure:
        print(f"{args.inf}: {failure}")
        return 1
    print("hardware IDs, as discovery accepts them: " + " ".join(sorted(ids)))
    print("files named, all in the package: " + " ".join(files))
    return 0


if __name__ == "__main__":
    sys.exit(main())
