#!/usr/bin/env python3
"""A package whose payload costs a decoder the most per byte, against
`zstd -t` on the same payload.

Packs SOURCE_DIR with --side-file, then writes the payload again as zstd
frames of raw blocks of one byte each (4 payload bytes per archive byte;
frames of 8 MiB of content, each with its size recorded and no checksum, as
any writer may make them; with --small-window each declares a window of
1 KiB, so the decoding threads take them through the streaming decoder),
records the new data file's SHA-256 in the executable's metadata, and times
`pelorun verify` on it (GNU time: wall time and peak RSS) beside `zstd -t`
on the data file.

usage: small_blocks.py PELORUN SOURCE_DIR WORK_DIR [--runs N] [--cpus N] [--small-window]
"""

import argparse
import hashlib
import os
import shutil
import statistics
import struct
import subprocess
import sys

FRAME_CONTENT = 8 << 20
# The smallest file the packer takes for a Windows program: "MZ", and
# "PE\0\0" at the offset the DOS header keeps at 0x3C.
PROGRAM = b"MZ" + bytes(58) + b"\x40\0\0\0PE\0\0"


def raw_block_frames(data, small_window):
    out = bytearray()
    for start in range(0, max(len(data), 1), FRAME_CONTENT):
        content = data[start:start + FRAME_CONTENT]
        # Magic; a 4-byte content size, no checksum; a single segment (the
        # window is the content), or a window of 1 KiB.
        header = b"\x80\x00" if small_window else b"\xA0"
        out += b"\x28\xB5\x2F\xFD" + header + struct.pack("<I", len(content))
        blocks = bytearray(4 * len(content))
        blocks[0::4] = b"\x08" * len(content)  # one byte, raw, not the last
        blocks[3::4] = content
        if content:
            blocks[-4] = 0x09
        out += blocks
        if not content:
            out += b"\x01\x00\x00"
    return bytes(out)


def timed(command):
    """Wall seconds and peak RSS in MiB of one run, by GNU time."""
    result = subprocess.run(["/usr/bin/time", "-f", "%e %M"] + command, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    if result.returncode != 0:
        sys.exit(f"failed: {' '.join(command)}\n{result.stderr}")
    seconds, kib = result.stderr.strip().splitlines()[-1].split()
    return float(seconds), int(kib) / 1024


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("pelorun")
    parser.add_argument("source_dir")
    parser.add_argument("work_dir")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--small-window", action="store_true", help="frames declaring a 1 KiB window")
    parser.add_argument("--cpus", type=int, default=0, help="run both on this many CPUs (taskset)")
    args = parser.parse_args()

    os.makedirs(args.work_dir, exist_ok=True)
    package = os.path.join(args.work_dir, "small_blocks.exe")
    data_file = os.path.join(args.work_dir, "small_blocks.data")
    for path in (package, data_file):
        if os.path.exists(path):
            os.remove(path)
    launcher = os.path.join(args.work_dir, "launcher.exe")
    with open(launcher, "wb") as f:
        f.write(PROGRAM)
    tree = os.path.join(args.work_dir, "tree")
    shutil.rmtree(tree, ignore_errors=True)
    shutil.copytree(args.source_dir, tree, symlinks=True)
    with open(os.path.join(tree, "app.exe"), "wb") as f:
        f.write(PROGRAM)
    subprocess.run([args.pelorun, "pack", "--side-file", "--launcher", launcher, "--exec", "app.exe", tree,
                    "-o", package], check=True, stdout=subprocess.DEVNULL)
    with open(data_file, "rb") as f:
        packed = f.read()
    archive = subprocess.run(["zstd", "-dc"], input=packed, stdout=subprocess.PIPE, check=True).stdout
    payload = raw_block_frames(archive, args.small_window)
    with open(data_file, "wb") as f:
        f.write(payload)
    old_digest = hashlib.sha256(packed).hexdigest().encode()
    with open(package, "rb") as f:
        executable = f.read()
    if executable.count(old_digest) != 1:
        sys.exit("the data file's digest is not in the package's metadata once")
    with open(package, "wb") as f:
        f.write(executable.replace(old_digest, hashlib.sha256(payload).hexdigest().encode()))

    prefix = ["taskset", "-c", ",".join(str(i) for i in range(args.cpus))] if args.cpus else []
    rows = {"pelorun verify": prefix + [args.pelorun, "verify", package],
            "zstd -t": prefix + ["zstd", "-q", "-t", data_file]}
    print(f"archive {len(archive) / 1e6:.1f} MB, payload {len(payload) / 1e6:.1f} MB in 1-byte raw blocks, "
          f"{args.runs} runs, medians")
    print("| command | median s | peak RSS MiB |")
    print("|---|---:|---:|")
    for name, command in rows.items():
        runs = [timed(command) for _ in range(args.runs)]
        print(f"| {name} | {statistics.median(r[0] for r in runs):.2f} | {max(r[1] for r in runs):.1f} |")


if __name__ == "__main__":
    main()
