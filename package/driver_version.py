#!/usr/bin/env python3
"""The driver package's version, from the commit the build is made of, never
from the clock: two builds of one commit give the same INF, and a later
commit a later version.

  DriverVer = <date of the commit, UTC, mm/dd/yyyy>,1.0.<commits up to it>.0

Windows ranks the drivers for a device by date, then by version: a rebuilt
package of a later commit outranks the one installed. Outside a git checkout
SOURCE_DATE_EPOCH gives the date and ZETRO_COMMIT_COUNT the count.

  driver_version.py --source DIR --template zetro.inf --out OUT
writes the template with @DRIVER_DATE@ and @DRIVER_VERSION@ replaced, and
leaves OUT untouched when it already holds that text.
"""
import argparse
import datetime
import os
import subprocess
import sys


def git(source_dir, *arguments):
    result = subprocess.run(["git", "-C", source_dir, *arguments], capture_output=True, text=True)
    return result.stdout.strip() if result.returncode == 0 else None


def commit_epoch(source_dir):
    """The time of the commit at source_dir, in seconds since 1970."""
    epoch = git(source_dir, "log", "-1", "--format=%ct", "HEAD") or os.environ.get("SOURCE_DATE_EPOCH")
    if not epoch:
        raise RuntimeError(f"{source_dir} is no git checkout: set SOURCE_DATE_EPOCH and ZETRO_COMMIT_COUNT")
    return int(epoch)


def commit_driver_version(source_dir):
    """(date, version) of the DriverVer directive for the commit at source_dir."""
    epoch = commit_epoch(source_dir)
    count = git(source_dir, "rev-list", "--count", "HEAD") or os.environ.get("ZETRO_COMMIT_COUNT")
    if not count:
        raise RuntimeError(f"{source_dir} is no git checkout: set SOURCE_DATE_EPOCH and ZETRO_COMMIT_COUNT")
    if int(count) > 0xFFFF:
        raise RuntimeError(f"{count} commits do not fit a 16-bit field of DriverVer")
    date = datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc)
    return date.strftime("%m/%d/%Y"), f"1.0.{int(count)}.0"


def main():
    parser = argparse.ArgumentParser(description="Writes the INF with DriverVer from the commit.")
    parser.add_argument("--source", required=True)
    parser.add_argument("--template", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    date, version = commit_driver_version(args.source)
    with open(args.template, newline="") as f:
        text = f.read().replace("@DRIVER_DATE@", date).replace("@DRIVER_VERSION@", version)
    try:
        with open(args.out, newline="") as f:
            if f.read() == text:
                return 0
    except FileNotFoundError:
        pass
    with open(args.out, "w", newline="") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
