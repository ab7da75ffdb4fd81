#!/usr/bin/env python3
"""Checks the driver package's INF against the driver and the package.

- The hardware IDs of the INF's models are exactly the PCI identities that
  discovery accepts (read from IsSupportedIdentity in discovery's source and
  the constants it compares with), each as PCI\\VEN_vvvv&DEV_dddd.
- Every file the INF names (source disk files, files copied, the service
  binary, a catalog) is in the package folder, and every file copied is a
  source disk file.
- Every install section a model names exists and adds the service.
- DriverVer is the commit's (package/driver_version.py): its date and version.
- The package runs from the driver store: every destination directory and
  the service binary are DIRID 13, and every models section is decorated for
  x64 Windows 10 build 16299 (version 1709) or later, the first to support it.
- The INF names its catalog (CatalogFile).
"""
import argparse
import os
import re
import sys

from driver_version import commit_driver_version

# The first Windows build that runs drivers from the driver store (DIRID 13).
DRIVER_STORE_DIRID = "13"
DRIVER_STORE_FIRST_BUILD = 16299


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
    source = open(os.path.join(source_dir, "driver", "discovery", "find_adapter.cpp")).read()
    match = re.search(r"IsSupportedIdentity\(USHORT VendorId, USHORT DeviceId\)\s*\{(.*?)\n\}", source, re.S)
    if not match:
        raise CheckFailed("driver/discovery/find_adapter.cpp has no IsSupportedIdentity(VendorId, DeviceId)")
    body = match.group(1)
    vendor_names = re.findall(r"VendorId == (\w+)", body)
    device_names = re.findall(r"DeviceId == (\w+)", body)
    if not vendor_names or not device_names or not re.search(r"return VendorOk && DeviceOk;", body):
        raise CheckFailed("IsSupportedIdentity no longer accepts any listed vendor with any listed device; "
                          "update this checker to read its new form")
    constants = {}
    for folder in ("driver/discovery", "driver", "driver/messaging"):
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


def check_version(sections, source_dir):
    values = directive(sections, "Version", "DriverVer")
    expected = list(commit_driver_version(source_dir))
    if len(values) != 1 or values[0] != expected:
        found = ",".join(values[0]) if values else "nothing"
        raise CheckFailed(f"DriverVer is {found}, not the commit's {','.join(expected)}")
    return ",".join(expected)


def check_driver_store(sections):
    problems = []
    for key, values in section(sections, "DestinationDirs"):
        if values[0] != DRIVER_STORE_DIRID:
            problems.append(f"[DestinationDirs] {key} = {values[0]}: not the driver store (DIRID 13)")
    for name, lines in sections.items():
        for key, values in lines:
            if key and key.lower() == "servicebinary" and not values[0].startswith(f"%{DRIVER_STORE_DIRID}%\\"):
                problems.append(f"[{name}] ServiceBinary {values[0]}: not in the driver store (%13%)")
    for _, values in section(sections, "Manufacturer"):
        decorations = values[1:]
        if not decorations:
            problems.append(f"models {values[0]} undecorated: claims every system, also those without DIRID 13")
        for decoration in decorations:
            parts = decoration.split(".")
            build = parts[5] if len(parts) > 5 else ""
            if parts[0].lower() != "ntamd64" or len(parts) < 2 or not parts[1].isdigit() or int(parts[1]) < 10 \
                    or not build.isdigit() or int(build) < DRIVER_STORE_FIRST_BUILD:
                problems.append(f"models {values[0]}.{decoration} claim systems before x64 Windows 10 build "
                                f"{DRIVER_STORE_FIRST_BUILD}, which cannot run from the driver store "
                                f"(use NTamd64.10.0...{DRIVER_STORE_FIRST_BUILD})")
    if problems:
        raise CheckFailed("\n".join(problems))


def check_catalog(sections):
    catalogs = [v[0] for k, v in section(sections, "Version") if k and k.lower().startswith("catalogfile")]
    if not catalogs or not all(c.lower().endswith(".cat") for c in catalogs):
        raise CheckFailed("the INF names no catalog (CatalogFile = zetro.cat in [Version])")
    return catalogs


def main():
    parser = argparse.ArgumentParser(description="Checks the driver package's INF.")
    parser.add_argument("--inf", required=True)
    parser.add_argument("--package", required=True, help="the package folder")
    parser.add_argument("--source", required=True, help="the repository, for discovery's source")
    args = parser.parse_args()
    try:
        sections = read_inf(args.inf)
    except CheckFailed as failure:
        print(f"{args.inf}: {failure}")
        return 1
    # Every check runs, and every failure is reported.
    checks = [
        (lambda: check_ids(sections, args.source),
         lambda ids: "hardware IDs, as discovery accepts them: " + " ".join(sorted(ids))),
        (lambda: check_files(sections, args.package),
         lambda files: "files named, all in the package: " + " ".join(files)),
        (lambda: check_version(sections, args.source), lambda version: f"DriverVer {version}, the commit's"),
        (lambda: check_driver_store(sections),
         lambda _: f"runs from the driver store, for x64 Windows 10 build {DRIVER_STORE_FIRST_BUILD} and later"),
        (lambda: check_catalog(sections), lambda catalogs: "catalog " + " ".join(catalogs)),
    ]
    failed = False
    for check, report in checks:
        try:
            print(report(check()))
        except CheckFailed as failure:
            print(f"{args.inf}: {failure}")
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
