#!/usr/bin/env python3
"""Writes a zip of a folder that depends only on the files' names and bytes:
entries sorted, every time SOURCE_DATE_EPOCH, programs (.exe) 0755 and every
other file 0644, stored as made on Unix.

    dist_zip.py OUTPUT.zip FOLDER
"""

import os
import sys
import time
import zipfile
from pathlib import Path


def main():
    output, folder = Path(sys.argv[1]), Path(sys.argv[2])
    # Zip times are local calendar fields with two-second steps and no year before 1980.
    when = time.gmtime(max(int(os.environ["SOURCE_DATE_EPOCH"]), 315532800))
    date_time = (when.tm_year, when.tm_mon, when.tm_mday, when.tm_hour, when.tm_min, when.tm_sec & ~1)
    paths = sorted(folder.rglob("*"), key=lambda p: p.relative_to(folder).as_posix())
    with zipfile.ZipFile(output, "w") as archive:
        for path in paths:
            name = path.relative_to(folder).as_posix()
            if path.is_dir():
                info = zipfile.ZipInfo(name + "/", date_time)
                info.create_system = 3
                info.external_attr = (0o40755 << 16) | 0x10
                archive.writestr(info, b"")
                continue
            info = zipfile.ZipInfo(name, date_time)
            info.create_system = 3
            info.compress_type = zipfile.ZIP_DEFLATED
            mode = 0o755 if path.suffix == ".exe" else 0o644
            info.external_attr = (0o100000 | mode) << 16
            archive.writestr(info, path.read_bytes(), compresslevel=9)


if __name__ == "__main__":
    main()
