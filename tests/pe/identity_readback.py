#!/usr/bin/env python3
"""The application's identity read back by other tools than ours.

Packs a folder with `pelorun pack --icon ... --product-name ...` onto a
launcher and reads the result with wrestool (Debian's icoutils): the icon
group it rebuilds is the .ico given, byte for byte, and the version
resource holds the texts and numbers given. The PE checksum is computed here
over the whole file, and a package packed without the options starts with
the launcher's bytes unchanged.

    identity_readback.py PELORUN WORK [--launcher FILE]

Without --launcher the launcher is a small PE image made here. The
end-to-end tests under Wine import the helpers.
"""

import argparse
import shutil
import struct
import subprocess
import sys
import zlib
from pathlib import Path


class Failure(Exception):
    pass


def check_equal(actual, expected, what):
    if actual != expected:
        raise Failure(f"{what}: expected {expected!r}, got {actual!r}")


def bitmap_image(size, bits=32):
    """A DIB for an icon: header, colour rows, mask rows."""
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, bits, 0, 0, 0, 0, 0, 0)
    row = (size * bits + 31) // 32 * 4
    mask_row = (size + 31) // 32 * 4
    pixels = bytes([0xC0, 0x60, 0x20, 0xFF]) * (row * size // 4)
    return header + pixels + bytes(mask_row * size)


def png_image(size):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    raw = b"".join(b"\0" + bytes([0x20, 0x80, 0xE0, 0xFF]) * size for _ in range(size))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def icon_file():
    """An .ico of 16 and 32 pixel bitmaps and a 256 pixel PNG."""
    return icon_of([(16, 32, bitmap_image(16)), (32, 32, bitmap_image(32)), (256, 32, png_image(256))])


def icon_of(images):
    """An .ico of (size, bits, data) images, one after another."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, bits, data in images:
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, bits, len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, _, data in images)


def small_pe():
    """A PE32+ image with one 512-byte code section and no resources."""
    optional = bytearray(240)
    struct.pack_into("<H", optional, 0, 0x20B)
    struct.pack_into("<II", optional, 32, 0x1000, 0x200)  # section and file alignment
    struct.pack_into("<II", optional, 56, 0x2000, 0x200)  # image size, header size
    struct.pack_into("<I", optional, 108, 16)  # data directories
    headers = bytearray(0x200)
    headers[0:2] = b"MZ"
    struct.pack_into("<I", headers, 0x3C, 0x40)
    headers[0x40:0x44] = b"PE\0\0"
    struct.pack_into("<HHIIIHH", headers, 0x44, 0x8664, 1, 0, 0, 0, len(optional), 0x22)
    headers[0x58:0x58 + len(optional)] = optional
    struct.pack_into("<8sIIIIIIHHI", headers, 0x58 + len(optional), b".text", 0x200, 0x1000, 0x200, 0x200,
                     0, 0, 0, 0, 0x60000020)
    return bytes(headers) + b"\xC3" * 0x200


def pe_checksum_field(data):
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    return pe + 4 + 20 + 64


def pe_checksum(data):
    """The PE checksum as Windows' CheckSumMappedFile computes it."""
    field = pe_checksum_field(data)
    padded = bytearray(data + (b"\0" if len(data) % 2 else b""))
    padded[field:field + 4] = bytes(4)
    total = 0
    for (word,) in struct.iter_unpack("<H", padded):
        total += word
        total = (total & 0xFFFF) + (total >> 16)
    return (total + len(data)) & 0xFFFFFFFF


def version_strings(resource):
    """The string table and the fixed versions of a VS_VERSIONINFO."""
    def block(data, at):
        length, value_length, kind = struct.unpack_from("<HHH", data, at)
        end = at + length
        key_end = at + 6
        while data[key_end:key_end + 2] != b"\0\0":
            key_end += 2
        key = data[at + 6:key_end].decode("utf-16-le")
        value_at = (key_end + 2 + 3) & ~3
        size = value_length * 2 if kind == 1 else value_length
        value = data[value_at:value_at + size]
        children = []
        child = (value_at + size + 3) & ~3
        while child < end:
            children.append(child)
            child = (child + struct.unpack_from("<H", data, child)[0] + 3) & ~3
        return key, value, children

    key, fixed, children = block(resource, 0)
    check_equal(key, "VS_VERSION_INFO", "the version resource's key")
    signature, _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<6I", fixed)
    check_equal(signature, 0xFEEF04BD, "the fixed file info's signature")
    strings = {}
    translation = None
    for child in children:
        name, value, tables = block(resource, child)
        for table in tables:
            table_name, value, entries = block(resource, table)
            if name == "StringFileInfo":
                check_equal(table_name, "040904B0", "the string table's language")
                for entry in entries:
                    entry_key, entry_value, _ = block(resource, entry)
                    strings[entry_key] = entry_value.decode("utf-16-le").rstrip("\0")
            else:
                translation = struct.unpack("<HH", value)
    fixed_versions = (file_ms >> 16, file_ms & 0xFFFF, file_ls >> 16, file_ls & 0xFFFF,
                      product_ms >> 16, product_ms & 0xFFFF, product_ls >> 16, product_ls & 0xFFFF)
    return strings, fixed_versions, translation


def wrestool(*args):
    result = subprocess.run(["wrestool", *args], capture_output=True, check=False)
    if result.returncode != 0:
        raise Failure(f"wrestool {' '.join(args)} failed: {result.stderr.decode(errors='replace')}")
    return result.stdout


# The options the checks pack with, and what they must give.
IDENTITY_OPTIONS = ["--product-name", "Frobnicator", "--product-version", "2.5", "--file-version", "2.5.1.7",
                    "--company", "Acme \u00e9t Cie", "--description", "Frobnicates widgets",
                    "--copyright", "\u00a9 2026 Acme"]
EXPECTED_STRINGS = {"ProductName": "Frobnicator", "ProductVersion": "2.5.0.0", "FileVersion": "2.5.1.7",
                    "CompanyName": "Acme \u00e9t Cie", "FileDescription": "Frobnicates widgets",
                    "LegalCopyright": "\u00a9 2026 Acme", "OriginalFilename": "frob.exe"}
EXPECTED_FIXED = (2, 5, 1, 7, 2, 5, 0, 0)


def check_packed_identity(packed, ico):
    """wrestool's view of a package packed with IDENTITY_OPTIONS and `ico`."""
    data = Path(packed).read_bytes()
    listing = wrestool("-l", str(packed)).decode()
    check_equal(listing.count("--type=14 "), 1, "icon groups in " + listing)
    check_equal(listing.count("--type=16 "), 1, "version resources in " + listing)
    check_equal(listing.count("--type=3 "), 3, "icons in " + listing)
    rebuilt = wrestool("-x", "--type=14", "--name=1", str(packed))
    # wrestool writes as many zero bytes after the rebuilt file as the group
    # resource has (for windres' groups too).
    check_equal(rebuilt[:len(ico)] == ico and not rebuilt[len(ico):].strip(b"\0"), True,
                "the icon group wrestool rebuilds is the .ico given")
    strings, fixed, translation = version_strings(wrestool("-x", "--raw", "--type=16", "--name=1", str(packed)))
    check_equal(strings, EXPECTED_STRINGS, "the version strings")
    check_equal(fixed, EXPECTED_FIXED, "the fixed versions")
    check_equal(translation, (0x0409, 0x04B0), "the translation")
    check_equal(struct.unpack_from("<I", data, pe_checksum_field(data))[0], pe_checksum(data),
                "the PE checksum over the whole file")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("pelorun")
    parser.add_argument("work")
    parser.add_argument("--launcher")
    options = parser.parse_args()
    if shutil.which("wrestool") is None:
        print("wrestool not found (Debian's icoutils)", file=sys.stderr)
        return 1
    work = Path(options.work)
    shutil.rmtree(work, ignore_errors=True)
    (work / "app").mkdir(parents=True)
    (work / "app" / "frob.exe").write_bytes(b"MZ" + bytes(58) + b"\x40\0\0\0PE\0\0program")
    launcher = Path(options.launcher) if options.launcher else work / "launcher.exe"
    if not options.launcher:
        launcher.write_bytes(small_pe())
    ico = icon_file()
    (work / "app.ico").write_bytes(ico)

    def pack(output, *extra):
        subprocess.run([options.pelorun, "pack", str(work / "app"), "--exec", "frob.exe", "-o", str(output),
                        "--launcher", str(launcher), "--level", "1", *extra], check=True, capture_output=True)

    try:
        for layout in ([], ["--side-file"]):
            packed = work / ("side" if layout else "embedded") / "frob.exe"
            packed.parent.mkdir()
            pack(packed, "--icon", str(work / "app.ico"), *IDENTITY_OPTIONS, *layout)
            check_packed_identity(packed, ico)
        plain = work / "plain.exe"
        pack(plain)
        check_equal(plain.read_bytes().startswith(launcher.read_bytes()), True,
                    "without the options the launcher is copied unchanged")
    except (Failure, subprocess.CalledProcessError) as failure:
        print(f"FAILED: {failure}", file=sys.stderr)
        if isinstance(failure, subprocess.CalledProcessError):
            print(failure.stderr.decode(errors="replace"), file=sys.stderr)
        return 1
    print("identity read back by wrestool: OK")
    return 0


if __name__ == "__main__":
    sys.exit(main())
