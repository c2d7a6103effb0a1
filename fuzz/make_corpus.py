#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into OUT (made afresh):

  OUT/tar       archives for the tar reader and the unpacker: GNU tar and
                bsdtar in each of their formats over a small tree, and
                hand-built archives with hostile and malformed entries
  OUT/zstd      payloads for the decompressors: those archives compressed
                by the zstd program in several ways, and damaged frames
  OUT/package   launcher files for the package reader: packages made by
                `pelorun pack` (when --pelorun is given) and hand-built ones;
                a side-file package is the executable, the marker
                PELORUN:DATA-FILE, then the data file
  OUT/metadata  metadata texts: those of the packages and hand-written ones
  OUT/pe        PE images for the resource tree: a small one without
                resources and (with --pelorun) launchers given an icon and a
                version by `pelorun pack`, with and without their package
  OUT/ico       icon files: bitmaps of every depth, PNGs, damaged ones
  OUT/version   version texts for the version resource: a byte saying which
                of product name, product version, file version, company,
                description, copyright and original file name follow, then
                each of those ended by a NUL

Every input is small (a few KiB), so that replaying all of them takes a
second or two and libFuzzer starts from fast inputs.
"""

import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile

DATA_FILE_MARKER = b"PELORUN:DATA-FILE"
BLOCK = 512


# --- tar, byte by byte -------------------------------------------------------

def _put(block, offset, length, value):
    value = value if isinstance(value, bytes) else value.encode()
    assert len(value) <= length, (offset, value)
    block[offset:offset + length] = value.ljust(length, b"\0")


def _octal(value, length):
    return b"%0*o\0" % (length - 1, value)


def header(name, type_flag=b"0", size=0, fmt="ustar", link=b"", mode=0o644, mtime=1700000000,
           prefix=b"", raw=None, checksum=None):
    """One 512-byte header. `raw` maps offsets to bytes written last (before
    the checksum, unless `checksum` gives the field's bytes)."""
    block = bytearray(BLOCK)
    _put(block, 0, 100, name)
    _put(block, 100, 8, _octal(mode, 8))
    _put(block, 108, 8, _octal(0, 8))
    _put(block, 116, 8, _octal(0, 8))
    _put(block, 124, 12, _octal(size, 12))
    _put(block, 136, 12, _octal(mtime, 12))
    _put(block, 156, 1, type_flag)
    _put(block, 157, 100, link)
    if fmt == "ustar":
        _put(block, 257, 8, b"ustar\x0000")
    elif fmt == "gnu":
        _put(block, 257, 8, b"ustar  \0")
    if fmt in ("ustar", "gnu"):
        _put(block, 265, 32, b"root")
        _put(block, 297, 32, b"root")
    if fmt == "ustar" and prefix:
        _put(block, 345, 155, prefix)
    for offset, value in (raw or {}).items():
        block[offset:offset + len(value)] = value
    if checksum is None:
        block[148:156] = b" " * 8
        block[148:156] = b"%06o\0 " % sum(block)
    else:
        _put(block, 148, 8, checksum)
    return bytes(block)


def padded(data):
    return data + b"\0" * (-len(data) % BLOCK)


def entry(name, data=b"", type_flag=b"0", **kwargs):
    return header(name, type_flag, len(data), **kwargs) + padded(data)


def directory(name, **kwargs):
    return header(name, b"5", 0, mode=kwargs.pop("mode", 0o755), **kwargs)


def symlink(name, target, **kwargs):
    return header(name, b"2", 0, link=target, **kwargs)


def hard_link(name, target, **kwargs):
    return header(name, b"1", 0, link=target, **kwargs)


def pax_record(key, value):
    key = key.encode() if isinstance(key, str) else key
    value = value.encode() if isinstance(value, str) else value
    body = b" " + key + b"=" + value + b"\n"
    length = len(body) + 1
    while len(str(length)) + len(body) != length:
        length = len(str(length)) + len(body)
    return str(length).encode() + body


def pax(records, type_flag=b"x"):
    data = b"".join(pax_record(k, v) for k, v in records)
    return entry(b"PaxHeaders/entry", data, type_flag)


def gnu_long(kind, text):
    text = text if isinstance(text, bytes) else text.encode()
    return entry(b"././@LongLink", text + b"\0", kind, fmt="gnu")


def gnu_sparse(name, real_size, runs, extension_descriptors=()):
    """A GNU sparse file: `runs` (offset, data) in the header (four at most),
    `extension_descriptors` in one extension block after it."""
    stored = b"".join(data for _, data in runs) + b"".join(data for _, data in extension_descriptors)
    raw = {}
    for i, (offset, data) in enumerate(runs):
        raw[386 + 24 * i] = _octal(offset, 12)
        raw[386 + 24 * i + 12] = _octal(len(data), 12)
    raw[483] = _octal(real_size, 12)
    if extension_descriptors:
        raw[482] = b"\1"
    block = header(name, b"S", len(stored), fmt="gnu", raw=raw)
    if extension_descriptors:
        extension = bytearray(BLOCK)
        for i, (offset, data) in enumerate(extension_descriptors):
            extension[24 * i:24 * i + 12] = _octal(offset, 12)
            extension[24 * i + 12:24 * i + 24] = _octal(len(data), 12)
        block += bytes(extension)
    # The runs are stored back to back; all but the last fill whole blocks.
    return block + padded(stored)


END = b"\0" * (2 * BLOCK)

# The unpack fuzzer keeps a sentinel folder "s" beside the destination "d"
# and runs with the working directory one level above both, so these two
# targets reach it: a relative one from the destination's top and an
# absolute one.
SENTINEL_RELATIVE = b"../s"
SENTINEL_ABSOLUTE = b"/proc/self/cwd/s"


def hand_built_archives():
    """Well-formed archives of every kind, hostile ones, and malformed ones:
    name -> bytes."""
    a = {}
    a["plain_ustar"] = (directory(b"d/") + entry(b"d/a.txt", b"hello\n") + entry(b"d/empty", b"")
                        + entry(b"d/b.bin", bytes(range(256)) * 3) + symlink(b"d/l", b"a.txt")
                        + hard_link(b"d/h", b"d/a.txt") + END)
    a["v7_old"] = (entry(b"old/", b"", b"\0", fmt="v7") + entry(b"old/f", b"v7 data", b"\0", fmt="v7") + END)
    a["gnu_long_names"] = (gnu_long(b"L", "n" * 150 + "/file") + entry(b"n" * 99, b"long", fmt="gnu")
                           + gnu_long(b"K", "t" * 120) + gnu_long(b"L", "ln") + symlink(b"x", b"", fmt="gnu")
                           + END)
    a["ustar_prefix"] = entry(b"file", b"prefixed", prefix=b"p" * 120 + b"/q") + END
    a["pax_path_and_size"] = (pax([("path", "pax/" + "p" * 200), ("mtime", "1700000000.5")])
                              + entry(b"short", b"pax named")
                              + pax([("size", "5")]) + header(b"sized", b"0", 0) + padded(b"12345")
                              + pax([("linkpath", "target")]) + symlink(b"plink", b"")
                              + pax([("comment", "x")], b"g") + entry(b"after_global", b"g") + END)
    a["pax_malformed"] = (entry(b"PaxHeaders/x", b"9 path=a\n7 bad\n\n5 x=y\n", b"x") + entry(b"y", b"z") + END)
    a["sparse"] = gnu_sparse(b"sparse", 8192, [(0, b"A" * 512), (4096, b"B" * 100)]) + END
    a["sparse_extended"] = (gnu_sparse(b"sparse2", 70000, [(0, b"a" * 512), (1024, b"b" * 512),
                                                           (2048, b"c" * 512), (3072, b"d" * 512)],
                                       [(10000, b"e" * 512), (60000, b"f" * 10)]) + END)
    a["sparse_past_size"] = gnu_sparse(b"sp", 100, [(0, b"x" * 512), (1 << 40, b"y")]) + END
    a["special_kinds"] = (header(b"fifo", b"6") + header(b"chr", b"3") + header(b"blk", b"4")
                          + entry(b"contig", b"c", b"7") + entry(b"unknown", b"u", b"Z") + END)
    a["read_only"] = (directory(b"ro/", mode=0o555) + entry(b"ro/f", b"inside", mode=0o444)
                      + directory(b"ro/sub/", mode=0o500) + entry(b"ro/sub/g", b"deeper") + END)
    a["times"] = entry(b"zero_time", b"t", mtime=0) + entry(b"far_time", b"t", mtime=8 ** 11 - 1) + END
    a["binary_numbers"] = (header(b"big", b"0", 0, raw={124: b"\x80" + b"\0" * 7 + struct.pack(">I", 3)})
                           + padded(b"abc")
                           + header(b"huge", b"0", 0, raw={124: b"\xff" * 12}) + END)
    # Hostile names and links.
    a["dotdot"] = (entry(b"../escape", b"x") + entry(b"a/../../escape2", b"x") + entry(b"./../x", b"x")
                   + entry(b"ok/..", b"x") + entry(b"a\\..\\..\\bs", b"x") + END)
    a["absolute"] = (entry(b"/abs/file", b"x") + entry(b"//double", b"x") + entry(b"C:\\drive", b"x")
                     + entry(b"C:relative", b"x") + entry(b"\\\\server\\share\\unc", b"x")
                     + entry(b"\\\\?\\C:\\verbatim", b"x") + entry(b"\\\\.\\COM1", b"x") + entry(b"/", b"")
                     + entry(b".", b"") + END)
    a["symlink_out_relative"] = (symlink(b"l", SENTINEL_RELATIVE) + entry(b"l/evil", b"out")
                                 + directory(b"l/evil_dir/") + END)
    a["symlink_out_absolute"] = (symlink(b"l", SENTINEL_ABSOLUTE) + entry(b"l/file", b"overwritten")
                                 + symlink(b"root", b"/") + entry(b"root/tmp/pelorun-escape", b"x") + END)
    a["symlink_chain"] = (symlink(b"a", b"b") + symlink(b"b", b"c/../..") + directory(b"c/")
                          + entry(b"a/s/file", b"x") + symlink(b"dot", b".") + entry(b"dot/dot/in", b"ok") + END)
    a["symlink_then_file"] = (symlink(b"x", SENTINEL_ABSOLUTE + b"/file") + entry(b"x", b"replaces the link")
                              + symlink(b"y", b"../s/file") + symlink(b"y", b"other") + END)
    a["hard_link_out"] = (hard_link(b"h", SENTINEL_RELATIVE + b"/file") + hard_link(b"h2", SENTINEL_ABSOLUTE + b"/file")
                          + symlink(b"l", SENTINEL_ABSOLUTE + b"/file") + hard_link(b"h3", b"l")
                          + entry(b"h3", b"replaced") + hard_link(b"h4", b"missing") + END)
    a["replace_kinds"] = (directory(b"x/") + entry(b"x", b"file over dir") + entry(b"y", b"file")
                          + directory(b"y/") + entry(b"y/z", b"in") + directory(b"d/") + directory(b"d/") + END)
    a["case_and_long"] = (entry(b"Name", b"1") + entry(b"NAME", b"2") + gnu_long(b"L", "x" * 255)
                          + entry(b"x", b"long", fmt="gnu") + gnu_long(b"L", "y" * 256) + entry(b"y", b"too long", fmt="gnu") + gnu_long(b"L", "/".join(["deep"] * 900))
                          + entry(b"z", b"deep", fmt="gnu") + END)
    a["windows_names"] = (entry(b"CON", b"c") + entry(b"aux.txt", b"a") + entry(b"trail.", b"t")
                          + entry(b"space ", b"s") + entry(b"a:b", b"ads") + entry(b"q?*<>|\"", b"q") + END)
    a["invalid_utf8"] = entry(b"bad\xff\xfe", b"x") + entry(b"nul\0inside", b"y") + END
    a["pax_disagrees"] = (pax([("path", "../pax_escape")]) + entry(b"harmless", b"x")
                          + pax([("path", "fine")]) + entry(b"../header_escape", b"x") + END)
    # Malformed.
    a["bad_checksum"] = header(b"f", b"0", 1, checksum=b"0000000") + padded(b"x") + END
    a["bad_size"] = header(b"f", b"0", 0, raw={124: b"zz"}) + END
    a["size_near_2_64"] = header(b"f", b"0", 0, raw={124: b"\x80" + b"\xff" * 11}) + END
    a["two_long_names"] = gnu_long(b"L", "a") + gnu_long(b"L", "b") + entry(b"c", b"", fmt="gnu") + END
    a["metadata_at_end"] = pax([("path", "x")]) + END
    a["cut_in_header"] = entry(b"f", b"data")[:300]
    a["cut_in_data"] = entry(b"f", b"d" * 2000)[:1000]
    a["no_end_blocks"] = entry(b"f", b"data")
    a["sparse_not_gnu"] = header(b"s", b"S", 0) + END
    a["sparse_overlap"] = gnu_sparse(b"s", 2000, [(1000, b"a" * 512), (0, b"b" * 512)]) + END
    a["empty"] = b""
    a["only_end"] = END
    return a


def run(command, **kwargs):
    return subprocess.run(command, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kwargs)


def make_tree(root):
    """A small tree with every kind an archive can carry."""
    os.makedirs(os.path.join(root, "bin"))
    os.makedirs(os.path.join(root, "data", "nested", "deeper"))
    with open(os.path.join(root, "bin", "app.exe"), "wb") as f:
        f.write(b"MZ" + bytes(range(200)))
    with open(os.path.join(root, "data", "text.txt"), "w") as f:
        f.write("some text\n" * 20)
    with open(os.path.join(root, "data", "nested", "deeper", "n" * 120), "w") as f:
        f.write("long name\n")
    with open(os.path.join(root, "data", "empty"), "w"):
        pass
    with open(os.path.join(root, "data", "read_only"), "w") as f:
        f.write("ro\n")
    os.chmod(os.path.join(root, "data", "read_only"), 0o444)
    with open(os.path.join(root, "data", "sparse"), "wb") as f:
        f.write(b"start")
        f.seek(4000)
        f.write(b"end")
    os.symlink("text.txt", os.path.join(root, "data", "link"))
    os.symlink("../bin", os.path.join(root, "data", "dir_link"))
    os.link(os.path.join(root, "data", "text.txt"), os.path.join(root, "data", "hard"))
    with open(os.path.join(root, "data", "ünïcode €"), "w") as f:
        f.write("u\n")
    for path, _, _ in os.walk(root):
        os.utime(path, (1700000000, 1700000000))


def trimmed(archive, trim):
    """The archive without the zero blocks that fill its last record, keeping
    the two end blocks: smaller inputs fuzz faster."""
    if not trim:
        return archive
    body = archive.rstrip(b"\0")
    return body + b"\0" * (-len(body) % BLOCK) + END


def tool_archives(tree, work):
    """The same tree archived by GNU tar and bsdtar in their formats."""
    archives = {}
    env = dict(os.environ, LC_ALL="C.UTF-8")
    for fmt in ("gnu", "oldgnu", "pax", "ustar", "v7", "posix"):
        path = os.path.join(work, "gnutar_%s.tar" % fmt)
        options = ["--sparse"] if fmt in ("gnu", "oldgnu", "pax") else []
        result = subprocess.run(["tar", "-cf", path, "--format=" + fmt, "--owner=0", "--group=0", "--numeric-owner",
                                 "--sort=name", "--mtime=@1700000000"] + options + ["-C", tree, "."],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        # ustar and v7 refuse some names and still write the rest.
        if os.path.exists(path) and os.path.getsize(path) > 0:
            archives["gnutar_" + fmt] = trimmed(open(path, "rb").read(), fmt != "gnu")
        del result
    if shutil.which("bsdtar"):
        for fmt in ("pax", "ustar", "gnutar", "v7"):
            path = os.path.join(work, "bsdtar_%s.tar" % fmt)
            subprocess.run(["bsdtar", "-cf", path, "--format", fmt, "--uid", "0", "--gid", "0", "-C", tree, "."],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
            if os.path.exists(path) and os.path.getsize(path) > 0:
                archives["bsdtar_" + fmt] = trimmed(open(path, "rb").read(), True)
    return archives


# --- zstd ----------------------------------------------------------------------

def zstd(data, *options):
    return subprocess.run(["zstd", "-q", "-c"] + list(options), input=data, check=True,
                          stdout=subprocess.PIPE).stdout


def zstd_payloads(archives):
    p = {}
    sample = archives.get("gnutar_gnu", archives["plain_ustar"])
    hostile = archives["symlink_out_absolute"]
    p["level1"] = zstd(sample, "-1")
    p["level19_checksum"] = zstd(sample, "-19", "--check")
    p["no_checksum"] = zstd(sample, "-3", "--no-check")
    p["small_blocks"] = zstd(sample, "-3", "--target-compressed-block-size=1340")
    p["two_frames"] = zstd(sample[:1024], "-1") + zstd(sample[1024:], "-5")
    p["hostile_archive"] = zstd(hostile, "-3")
    p["empty_frame"] = zstd(b"", "-3")
    skippable = struct.pack("<II", 0x184D2A50, 6) + b"skip!!"
    p["skippable_first"] = skippable + zstd(sample[:2048], "-3")
    p["skippable_between"] = zstd(sample[:1024], "-3") + skippable + zstd(sample[1024:2048], "-3")
    frame = zstd(sample, "-3", "--check")
    p["truncated"] = frame[: len(frame) // 2]
    p["truncated_in_header"] = frame[:5]
    p["trailing_garbage"] = frame + b"not a frame"
    p["wrong_checksum"] = frame[:-1] + bytes([frame[-1] ^ 1])
    p["flipped_in_block"] = frame[:40] + bytes([frame[40] ^ 0x55]) + frame[41:]
    p["raw_and_rle"] = zstd(b"\0" * 100000 + bytes(range(256)) * 8, "-1")
    p["not_zstd"] = b"plain text, no frame"
    # Frames that record their size, as the packer writes them, for the
    # decoders that take whole frames.
    pieces = [sample[i:i + 1024] for i in range(0, min(len(sample), 6144), 1024)]
    sized = [zstd(piece, "-3", "--check", "--stream-size=%d" % len(piece)) for piece in pieces]
    p["sized_frames"] = b"".join(sized)
    p["sized_frames_skippable_between"] = sized[0] + skippable + b"".join(sized[1:3]) + skippable + b"".join(sized[3:])
    p["sized_frames_damaged_middle"] = b"".join(sized[:2]) + sized[2][:20] + bytes([sized[2][20] ^ 0x55]) + sized[2][21:] + b"".join(sized[3:])
    p["sized_frames_wrong_checksum_middle"] = b"".join(sized[:2]) + sized[2][:-1] + bytes([sized[2][-1] ^ 1]) + b"".join(sized[3:])
    p["sized_frames_cut_last"] = b"".join(sized[:-1]) + sized[-1][: len(sized[-1]) // 2]
    p["sized_frames_cut_header"] = b"".join(sized) + sized[0][:6]
    p["sized_then_unsized"] = b"".join(sized[:2]) + zstd(sample[:3000], "-3") + b"".join(sized[2:])
    p["sized_damaged_past_end"] = b"".join(sized) + sized[1][: len(sized[1]) // 2] + b"garbage"
    p["empty"] = b""
    return p


# --- packages --------------------------------------------------------------------

LAUNCHER_STUB = b"MZ" + b"\x90" * 62 + b"launcher stub\n"
# What `pelorun pack` takes for a program or a launcher: "MZ", and "PE\0\0" at
# the offset the DOS header keeps at 0x3C.
PE_STUB = b"MZ" + bytes(58) + b"\x40\0\0\0PE\0\0"


def embedded_package(metadata, payload, launcher=LAUNCHER_STUB):
    section = struct.pack("<Q", len(metadata)) + metadata + payload
    return launcher + section + struct.pack("<Q", len(section)) + b"\0"


def side_file_package(metadata, payload, launcher=LAUNCHER_STUB):
    executable = launcher + metadata + struct.pack("<Q", len(metadata)) + b"\1"
    return executable + DATA_FILE_MARKER + payload


def metadata_of(package_bytes):
    """The metadata bytes of an embedded or side-file executable, or None."""
    if len(package_bytes) < 9:
        return None
    length, flag = struct.unpack("<QB", package_bytes[-9:])
    end = len(package_bytes) - 9
    if flag == 1:
        return package_bytes[end - length:end] if length <= end else None
    if length > end or length < 8:
        return None
    start = end - length
    (metadata_length,) = struct.unpack("<Q", package_bytes[start:start + 8])
    return package_bytes[start + 8:start + 8 + metadata_length]


def embedded_payload_of(package_bytes):
    """The payload of an embedded package, or None."""
    if len(package_bytes) < 9 or package_bytes[-1] != 0:
        return None
    (length,) = struct.unpack("<Q", package_bytes[-9:-1])
    end = len(package_bytes) - 9
    if length > end or length < 8:
        return None
    start = end - length
    (metadata_length,) = struct.unpack("<Q", package_bytes[start:start + 8])
    return package_bytes[start + 8 + metadata_length:end]


def pelorun_packages(pelorun, work):
    packages = {}
    tree = os.path.join(work, "pack_tree")
    os.makedirs(os.path.join(tree, "bin"))
    with open(os.path.join(tree, "bin", "app.exe"), "wb") as f:
        f.write(PE_STUB + b"application")
    with open(os.path.join(tree, "readme.txt"), "w") as f:
        f.write("read me\n" * 10)
    os.symlink("readme.txt", os.path.join(tree, "link"))
    launcher = os.path.join(work, "launcher-stub.exe")
    with open(launcher, "wb") as f:
        f.write(PE_STUB + b"launcher stub\n")
    env = dict(os.environ, SOURCE_DATE_EPOCH="1700000000")
    variants = {
        "pelorun_embedded": ["--title", "Fuzz seed", "--", "--flag", "two words", "ünï"],
        "pelorun_no_title": [],
        "pelorun_keep_symlinks": ["--keep-symlinks", "--level", "19"],
        "pelorun_side_file": ["--side-file"],
    }
    for name, extra in variants.items():
        output = os.path.join(work, name + ".exe")
        app_args = []
        if "--" in extra:
            app_args = extra[extra.index("--"):]
            extra = extra[:extra.index("--")]
        run([pelorun, "pack", tree, "--exec", "bin/app.exe", "-o", output, "--launcher", launcher,
             "--threads", "1"] + extra + app_args, env=env)
        data = open(output, "rb").read()
        if "--side-file" in extra:
            data += DATA_FILE_MARKER + open(os.path.join(work, name + ".data"), "rb").read()
        packages[name] = data
    return packages


def hand_built_packages(archives):
    payload = zstd(archives["plain_ustar"], "-3")
    metadata = b'{"exec":"bin/app.exe","args":["-x"],"title":"T","uncompressed_size":3072}'
    p = {}
    p["embedded"] = embedded_package(metadata, payload)
    p["embedded_array_metadata"] = embedded_package(b'["a.exe",[],null,0]', payload)
    p["embedded_empty_payload"] = embedded_package(metadata, b"")
    p["embedded_no_launcher"] = embedded_package(metadata, payload, launcher=b"")
    p["side_file"] = side_file_package(metadata, payload)
    p["side_file_missing_data"] = side_file_package(metadata, b"")[: -len(DATA_FILE_MARKER)]
    good = embedded_package(metadata, payload)
    p["bad_flag"] = good[:-1] + b"\2"
    p["section_too_long"] = good[:-9] + struct.pack("<Q", len(good)) + b"\0"
    p["section_too_short"] = good[:-9] + struct.pack("<Q", 3) + b"\0"
    p["metadata_length_huge"] = LAUNCHER_STUB + struct.pack("<Q", 1 << 63) + b"x" * 20 + struct.pack("<Q", 28) + b"\0"
    p["bad_metadata"] = embedded_package(b'{"exec":1}', payload)
    p["tiny"] = b"\0" * 19
    p["side_file_length_past_start"] = b"{}" + struct.pack("<Q", 100) + b"\1"
    p["empty"] = b""
    return p


HAND_WRITTEN_METADATA = [
    b'{"exec":"a","args":[],"uncompressed_size":0}',
    b'{"exec":"a","args":[],"title":null,"uncompressed_size":0}',
    b'["run.exe",["-x","y"],"T",7]',
    b'{"z":1,"uncompressed_size":3,"y":[{"a":null,"b":[true,false,1.5e300,-0.0]}],"title":"t","args":["1"],'
    b'"Exec":"no","exec":"yes"}',
    b'{"ex\\u0065c":"\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\u20AC\\ud83d\\ude00","args":[],"uncompressed_size":18446744073709551615}',
    b'{"exec":"a","args":[],"uncompressed_size":18446744073709551616}',
    b'{"exec":"a","args":[],"uncompressed_size":-1}',
    b'{"exec":"a","args":[],"uncompressed_size":1.0}',
    b'{"exec":"a","args":[],"uncompressed_size":1e2}',
    b'{"exec":"\\ud800","args":[],"uncompressed_size":0}',
    b'{"exec":"\\udc00x","args":[],"uncompressed_size":0}',
    b'{"exec":"a","exec":"b","args":[],"uncompressed_size":0}',
    b'{"exec":"a","args":[],"uncompressed_size":0,}',
    b'{"exec":"a","args":[],"uncompressed_size":0} x',
    b'{"exec":"\xff\xfe","args":[],"uncompressed_size":0}',
    b'{"exec":"tab\there","args":[],"uncompressed_size":0}',
    b'["a",[],null]',
    b'["a",[],null,0,5]',
    b' \t\r\n{ "exec" : "a" ,\r\n\t"args" : [ "b" , "c" ] , "uncompressed_size" : 1 } \n',
    b'{"exec":"a","args":[1],"uncompressed_size":0}',
    b'{"exec":"a","args":[],"title":7,"uncompressed_size":0}',
    b'{"a":[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]}',
    b'{"n":[0,-0,1e-400,1e400,123456789012345678901234567890,0.1e1,-1.5E+3,01]}',
    b'nul',
    b'',
    b'{',
    b'"\\u12',
]


# --- resources, icons and version texts ----------------------------------------

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "pe"))
import identity_readback  # noqa: E402  (the small PE and icon images the readback test packs)


icon = identity_readback.icon_of


def paletted_bitmap(size, bits):
    """A DIB of 8 bits or fewer: the header, a full palette, the rows."""
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, bits, 0, 0, 0, 0, 0, 0)
    palette = b"".join(struct.pack("<I", i * 0x010101 & 0xFFFFFF) for i in range(1 << bits))
    row = (size * bits + 31) // 32 * 4
    mask_row = (size + 31) // 32 * 4
    return header + palette + bytes([0x5A]) * (row * size) + bytes(mask_row * size)


def icon_files():
    bitmap = identity_readback.bitmap_image
    png = identity_readback.png_image
    c = {}
    for bits in (1, 4, 8):
        c["bitmap_%d" % bits] = icon([(8, bits, paletted_bitmap(8, bits))])
    for bits in (16, 24, 32):
        c["bitmap_%d" % bits] = icon([(8, bits, bitmap(8, bits))])
    c["png"] = icon([(4, 32, png(4))])
    c["bitmaps_and_png"] = icon([(16, 32, bitmap(16)), (8, 8, paletted_bitmap(8, 8)), (2, 32, png(2))])
    good = icon([(4, 32, bitmap(4)), (2, 32, bitmap(2))])
    c["overlapping"] = good[:6 + 12] + struct.pack("<I", 6 + 32) + good[6 + 16:]
    c["cut_short"] = good[:-10]
    c["png_size_differs"] = icon([(8, 32, png(4))])
    c["not_an_icon"] = b"\0\0\2\0\1\0" + bytes(16)
    c["empty"] = b""
    return c


def image_without_overlay(image):
    """The headers and the sections' raw data of a PE image, without what
    follows them (a package)."""
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    count, optional_size = struct.unpack_from("<H", image, pe + 6)[0], struct.unpack_from("<H", image, pe + 20)[0]
    table = pe + 24 + optional_size
    end = table + 40 * count
    for index in range(count):
        raw_size, raw_offset = struct.unpack_from("<II", image, table + 40 * index + 16)
        if raw_size:
            end = max(end, raw_offset + raw_size)
    return image[:end]


def pe_images(pelorun, work):
    images = {"no_resources": identity_readback.small_pe()}
    if not pelorun:
        return images
    launcher = os.path.join(work, "pe_launcher.exe")
    with open(launcher, "wb") as f:
        f.write(identity_readback.small_pe())
    app = os.path.join(work, "pe_app")
    os.makedirs(app)
    with open(os.path.join(app, "app.exe"), "wb") as f:
        f.write(PE_STUB + b"application")
    ico = os.path.join(work, "pe.ico")
    with open(ico, "wb") as f:
        f.write(icon([(16, 32, identity_readback.bitmap_image(16)), (2, 32, identity_readback.png_image(2))]))
    env = dict(os.environ, SOURCE_DATE_EPOCH="1700000000")
    identity = ["--product-name", "Seed", "--product-version", "1.2", "--company", "C\u00e9"]
    for name, extra in (("identity", ["--icon", ico] + identity), ("version_only", identity)):
        output = os.path.join(work, "pe_" + name + ".exe")
        run([pelorun, "pack", app, "--exec", "app.exe", "-o", output, "--launcher", launcher, "--level", "1",
             "--threads", "1"] + extra, env=env)
        packed = open(output, "rb").read()
        images[name + "_with_package"] = packed
        images[name] = image_without_overlay(packed)
    return images


def version_text(fields):
    """Fields by position (product name, product version, file version,
    company, description, copyright, original file name); None leaves one out."""
    given = 0
    texts = []
    for index, text in enumerate(fields):
        if text is not None:
            given |= 1 << index
            texts.append(text.encode() if isinstance(text, str) else text)
    return bytes([given]) + b"".join(t + b"\0" for t in texts)


def version_texts():
    v = {}
    v["all"] = version_text(["Product", "1.2.3.4", "5.6", "Company", "Does things", "\u00a9 2026", "app.exe"])
    v["product_only"] = version_text(["P", "7", None, None, None, None, None])
    v["file_version_only"] = version_text([None, None, "65535.0.65535.1", None, None, None, None])
    v["no_versions"] = version_text(["Name", None, None, "Co", None, None, "x.exe"])
    v["unicode"] = version_text(["\u00e9\u20ac\U0001F600", "1.0", None, "\u4e2d\u6587", "d", "c", "\u00fc.exe"])
    v["bad_version"] = version_text([None, "1.2.3.4.5", "1..2", None, None, None, None])
    v["version_too_large"] = version_text([None, "65536", None, None, None, None, None])
    v["invalid_utf8"] = version_text([b"\xff\xfe", None, None, b"\xed\xa0\x80", None, None, None])
    v["empty_texts"] = version_text(["", None, None, "", "", "", ""])
    v["nothing"] = b"\0"
    v["empty"] = b""
    return v


def write_corpus(directory, inputs):
    os.makedirs(directory, exist_ok=True)
    for name, data in inputs.items():
        with open(os.path.join(directory, name), "wb") as f:
            f.write(data)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", required=True)
    parser.add_argument("--pelorun", help="the packer, for packages made by `pelorun pack`")
    args = parser.parse_args()

    if os.path.exists(args.out):
        shutil.rmtree(args.out)
    with tempfile.TemporaryDirectory(prefix="pelorun-corpus-") as work:
        tree = os.path.join(work, "tree")
        make_tree(tree)
        archives = hand_built_archives()
        archives.update(tool_archives(tree, work))
        packages = hand_built_packages(archives)
        if args.pelorun:
            packages.update(pelorun_packages(args.pelorun, work))
        payloads = zstd_payloads(archives)
        for name, package in packages.items():
            payload = embedded_payload_of(package)
            if name.startswith("pelorun_") and payload:
                payloads[name] = payload
        pe = pe_images(args.pelorun, work)
        metadata = {"hand_%02d" % i: text for i, text in enumerate(HAND_WRITTEN_METADATA)}
        for name, package in packages.items():
            meta = metadata_of(package.split(DATA_FILE_MARKER)[0])
            if meta:
                metadata["from_" + name] = meta

    write_corpus(os.path.join(args.out, "tar"), archives)
    write_corpus(os.path.join(args.out, "zstd"), payloads)
    write_corpus(os.path.join(args.out, "package"), packages)
    write_corpus(os.path.join(args.out, "metadata"), metadata)
    write_corpus(os.path.join(args.out, "pe"), pe)
    write_corpus(os.path.join(args.out, "ico"), icon_files())
    write_corpus(os.path.join(args.out, "version"), version_texts())
    counts = ", ".join("%s %d" % (kind, len(os.listdir(os.path.join(args.out, kind))))
                       for kind in ("tar", "zstd", "package", "metadata", "pe", "ico", "version"))
    print("seed corpora in %s: %s" % (args.out, counts))
    return 0


if __name__ == "__main__":
    sys.exit(main())
