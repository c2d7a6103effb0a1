#!/usr/bin/env python3
"""The launcher imports only system DLLs that Windows never looks for beside
the executable.

A DLL named in the import table is resolved before the launcher's first line
runs, so restricting the DLL search at start-up cannot cover it: only the
loader's own rules can. Known DLLs always come from the system directory;
comctl32 is taken from the side-by-side assembly the manifest names. Any
other import would be searched for in the executable's folder first, where a
download folder may hold a planted copy. This test reads the built
launcher's import and delay-import tables and fails on any DLL outside that
list.

The console launcher, checked with --console, imports none of the window
DLLs either: it has no window, and a console program that loads user32 is
no longer told of a logoff or shutdown.

Usage: launcher_imports.py [--console] LAUNCHER.exe
"""

import struct
import sys

# Upper-case names, each with why Windows never takes it from the
# application's folder.
ALLOWED = {
    "ADVAPI32.DLL": "a Known DLL",
    "GDI32.DLL": "a Known DLL",
    "KERNEL32.DLL": "a Known DLL",
    "MSVCRT.DLL": "a Known DLL",
    "OLE32.DLL": "a Known DLL",
    "USER32.DLL": "a Known DLL",
    "COMCTL32.DLL": "redirected to the Common Controls 6 assembly named in the manifest",
}

# What a program without windows has no use for.
WINDOW_DLLS = {"USER32.DLL", "GDI32.DLL", "COMCTL32.DLL", "OLE32.DLL"}

IMPORT_DIRECTORY = 1
DELAY_IMPORT_DIRECTORY = 13


class Image:
    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise ValueError("not an MZ executable")
        (pe,) = struct.unpack_from("<I", data, 0x3C)
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        sections, = struct.unpack_from("<H", data, pe + 6)
        optional_size, = struct.unpack_from("<H", data, pe + 20)
        optional = pe + 24
        magic, = struct.unpack_from("<H", data, optional)
        directories = optional + (112 if magic == 0x20B else 96)
        count, = struct.unpack_from("<I", data, directories - 4)
        self.directories = [struct.unpack_from("<II", data, directories + 8 * i) for i in range(count)]
        table = optional + optional_size
        self.sections = [struct.unpack_from("<IIII", data, table + 40 * i + 8) for i in range(sections)]

    def offset(self, rva):
        for virtual_size, address, raw_size, raw_offset in self.sections:
            if address <= rva < address + max(virtual_size, raw_size):
                return raw_offset + rva - address
        raise ValueError(f"RVA {rva:#x} lies in no section")

    def string(self, rva):
        start = self.offset(rva)
        return self.data[start:self.data.index(b"\0", start)].decode("ascii")

    def dll_names(self, directory, entry_size, name_field):
        if directory >= len(self.directories):
            return []
        rva, size = self.directories[directory]
        if rva == 0 or size == 0:
            return []
        names = []
        at = self.offset(rva)
        while True:
            entry = self.data[at:at + entry_size]
            if len(entry) < entry_size or not any(entry):
                return names
            name_rva, = struct.unpack_from("<I", entry, name_field)
            if name_rva == 0:
                return names
            names.append(self.string(name_rva))
            at += entry_size

    def imported_dlls(self):
        # IMAGE_IMPORT_DESCRIPTOR: 20 bytes, Name at 12;
        # IMAGE_DELAYLOAD_DESCRIPTOR: 32 bytes, DllNameRVA at 4.
        return (self.dll_names(IMPORT_DIRECTORY, 20, 12) +
                self.dll_names(DELAY_IMPORT_DIRECTORY, 32, 4))


def main():
    console = sys.argv[1] == "--console"
    with open(sys.argv[-1], "rb") as f:
        image = Image(f.read())
    dlls = image.imported_dlls()
    windowed = sorted(name for name in dlls if name.upper() in WINDOW_DLLS)
    if console and windowed:
        print("FAIL: the console launcher imports window DLLs: " + ", ".join(windowed))
        return 1
    if not any(name.upper() == "KERNEL32.DLL" for name in dlls):
        print(f"FAIL: no KERNEL32.dll among the imports read: {dlls}")
        return 1
    unexpected = sorted(name for name in dlls if name.upper() not in ALLOWED)
    for name in sorted(dlls, key=str.upper):
        print(f"{name}: {ALLOWED.get(name.upper(), 'NOT ALLOWED')}")
    if unexpected:
        print("FAIL: the launcher imports DLLs that Windows would look for beside it: " +
              ", ".join(unexpected))
        return 1
    print("ok: every imported DLL is one Windows takes from the system")
    return 0


if __name__ == "__main__":
    sys.exit(main())
