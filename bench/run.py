#!/usr/bin/env python3
"""Extraction benchmark: `pelorun extract` side by side with the tools people
would otherwise use, on two payloads built from files already on the machine.

Each command runs several times in one session, alternating, and the tables
show medians, their ratios to the two limits (decoding the payload alone on
one thread, unpacking the plain tar alone) and to GNU tar with zstd, and peak
resident memory; a last table holds them against the targets.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
WORK = ROOT / "build" / "bench"
PELORUN = ROOT / "build" / "native" / "bin" / "pelorun"

# The smallest file the packer takes for a Windows program: "MZ", and
# "PE\0\0" at the offset the DOS header keeps at 0x3C.
PROGRAM_STUB = b"MZ" + bytes(58) + b"\x40\0\0\0PE\0\0"
# `pelorun pack` without --level.
DEFAULT_LEVEL = 9
DECODING_ALONE = "zstd -dc >/dev/null (decoding alone, one thread)"
UNPACKING_ALONE = "tar -xf plain tar (unpacking alone)"


def pick_small_files(limit_bytes, min_files):
    """Many small files: /usr/share, in path order, up to about limit_bytes."""
    picked, total = [], 0
    for directory, dirs, files in os.walk("/usr/share"):
        dirs.sort()
        for name in sorted(files):
            path = Path(directory) / name
            try:
                if path.is_symlink() or not path.is_file():
                    continue
                size = path.stat().st_size
            except OSError:
                continue
            if size > 1 << 20:
                continue
            picked.append(path)
            total += size
        if total >= limit_bytes and len(picked) >= min_files:
            break
    return picked


def pick_large_files(limit_bytes):
    """A few large files from /usr/lib, largest first, until limit_bytes."""
    candidates = []
    for directory, _, files in os.walk("/usr/lib"):
        for name in files:
            path = Path(directory) / name
            try:
                if not path.is_symlink() and path.is_file() and path.stat().st_size >= 8 << 20:
                    candidates.append((path.stat().st_size, path))
            except OSError:
                pass
    picked, total = [], 0
    for size, path in sorted(candidates, reverse=True):
        picked.append(path)
        total += size
        if total >= limit_bytes:
            break
    return picked


def windows_can_hold(picked):
    """`picked` without names Windows could not create: a character it
    refuses, or a path that differs from an earlier one only in case."""
    seen = set()
    for path in picked:
        folded = str(path).lower()
        if folded in seen or any(c in str(path) for c in ':<>"|?*') or not str(path).isprintable():
            continue
        seen.add(folded)
        yield path


def stage(name, files):
    target = WORK / name
    if target.exists():
        return target
    tmp = WORK / (name + ".tmp")
    shutil.rmtree(tmp, ignore_errors=True)
    # The packer refuses what the launcher could not unpack on Windows.
    for path in windows_can_hold(files):
        destination = tmp / path.relative_to("/")
        destination.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(path, destination)
    # The packer needs a program to start; a stand-in serves for extraction.
    (tmp / "app.exe").write_bytes(PROGRAM_STUB)
    tmp.rename(target)
    return target


def run_measured(command, cwd=None):
    """Runs a command; returns (seconds, peak RSS in KiB).

    The peak comes from GNU time: a child forked from this Python process
    would count Python's own pages as its peak."""
    report = WORK / "time.out"
    start = time.perf_counter()
    result = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report, *command], cwd=cwd,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if result.returncode != 0:
        sys.exit(f"failed: {' '.join(map(str, command))}\n{result.stderr.decode(errors='replace')}")
    return elapsed, int(report.read_text().split()[-1])


def fresh(directory):
    shutil.rmtree(directory, ignore_errors=True)
    directory.mkdir(parents=True)
    return directory


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--baseline", type=Path,
                        help="another build of pelorun (an earlier version, say): its own packages are "
                             "extracted and verified by it, side by side")
    args = parser.parse_args()
    if not PELORUN.exists():
        sys.exit("build the native preset first (make build-native)")
    WORK.mkdir(parents=True, exist_ok=True)
    launcher = WORK / "launcher.stub"
    launcher.write_bytes(PROGRAM_STUB)

    payloads = {
        "small files": stage("small", pick_small_files(160 << 20, 10_000)),
        "large files": stage("large", pick_large_files(300 << 20)),
    }
    rows = []
    for label, tree in payloads.items():
        files = sum(1 for p in tree.rglob("*") if p.is_file())
        size = sum(p.stat().st_size for p in tree.rglob("*") if p.is_file())
        embedded = WORK / f"{tree.name}-embedded.exe"
        side = WORK / f"{tree.name}-side.exe"
        # Packed afresh each run: a package left by an earlier build would
        # measure that build's format.
        for output, extra in ((embedded, []), (side, ["--side-file"])):
            subprocess.run([PELORUN, "pack", tree, "--exec", "app.exe", "-o", output,
                            "--launcher", launcher, "-q", "--force", *extra], check=True)
        baseline = WORK / f"{tree.name}-baseline.exe"
        if args.baseline:
            subprocess.run([args.baseline, "pack", tree, "--exec", "app.exe", "-o", baseline, "--launcher", launcher,
                            "-q", "--force"], check=True)
        payload = side.with_suffix(".data")
        plain_tar = WORK / f"{tree.name}.tar"
        if not plain_tar.exists():
            with open(plain_tar, "wb") as out:
                subprocess.run(["zstd", "-dc", payload], stdout=out, check=True)
        # The same archive as one frame at the packer's level: what the
        # payload would be without its cut into frames.
        one_frame = WORK / f"{tree.name}.one-frame.zst"
        if not one_frame.exists():
            subprocess.run(["zstd", "-q", f"-{DEFAULT_LEVEL}", "--single-thread", "-f", plain_tar, "-o", one_frame],
                           check=True)
        out = WORK / "out"
        commands = {
            "pelorun extract (embedded)": lambda: [PELORUN, "extract", embedded, fresh(out)],
            "pelorun extract (side file)": lambda: [PELORUN, "extract", side, fresh(out)],
            "pelorun verify (embedded)": lambda: [PELORUN, "verify", "-q", embedded],
            "pelorun verify (side file, digest checked)": lambda: [PELORUN, "verify", "-q", side],
            "pelorun verify --threads 1": lambda: [PELORUN, "verify", "-q", "--threads", "1", embedded],
            "pelorun verify --threads 4": lambda: [PELORUN, "verify", "-q", "--threads", "4", embedded],
            "pelorun verify --threads 8": lambda: [PELORUN, "verify", "-q", "--threads", "8", embedded],
            "tar -I zstd -xf": lambda: ["tar", "-I", "zstd", "-xf", payload, "-C", fresh(out)],
            "bsdtar -xf": lambda: ["bsdtar", "-xf", payload, "-C", fresh(out)],
            DECODING_ALONE: lambda: ["zstd", "-dc", payload, "-o", "/dev/null", "-f"],
            UNPACKING_ALONE: lambda: ["tar", "-xf", plain_tar, "-C", fresh(out)],
        }
        if args.baseline:
            commands["baseline: pelorun extract (embedded)"] = lambda: [args.baseline, "extract", baseline, fresh(out)]
            commands["baseline: pelorun verify (embedded)"] = lambda: [args.baseline, "verify", "-q", baseline]
        times = {name: [] for name in commands}
        memory = {name: 0 for name in commands}
        for _ in range(args.runs):
            for name, make_command in commands.items():
                command = make_command()
                subprocess.run(["sync"], check=True)
                seconds, rss = run_measured(command)
                times[name].append(seconds)
                memory[name] = max(memory[name], rss)
        medians = {name: statistics.median(times[name]) for name in commands}
        rows.append((label, files, size, payload.stat().st_size, one_frame.stat().st_size, medians, memory))

    checks = []
    for label, files, size, compressed, single, medians, memory in rows:
        decoding, unpacking = medians[DECODING_ALONE], medians[UNPACKING_ALONE]
        print(f"\n{label}: {files} files, {size / 1e6:.0f} MB, payload {compressed / 1e6:.1f} MB "
              f"({compressed / single:.3f} x {single / 1e6:.1f} MB as one frame), "
              f"{args.runs} runs each, medians, {os.cpu_count()} cores")
        print("| command | median ms | vs decoding alone | vs unpacking alone | vs tar+zstd | peak RSS MiB |")
        print("|---|---:|---:|---:|---:|---:|")
        for name, median in medians.items():
            print(f"| {name} | {median * 1000:.0f} | {median / decoding:.2f} | {median / unpacking:.2f} | "
                  f"{median / medians['tar -I zstd -xf']:.2f} | {memory[name] / 1024:.1f} |")
        # The targets are for what `pack` makes by default, the embedded
        # layout; the side file's rows add the digest of its data file.
        extract = medians["pelorun extract (embedded)"]
        # With the default thread count.
        peak = max(memory[name] for name in medians if name.startswith("pelorun") and "--threads" not in name) / 1024
        if args.baseline:
            checks.append((f"{label}: extract vs the baseline's",
                           medians["pelorun extract (embedded)"] / medians["baseline: pelorun extract (embedded)"],
                           1.0))
        if label == "large files":
            checks.append((f"{label}: verify vs decoding alone", medians["pelorun verify (embedded)"] / decoding, 0.6))
            checks.append((f"{label}: extract vs decoding alone", extract / decoding, 0.95))
        else:
            checks.append((f"{label}: extract vs unpacking alone", extract / unpacking, 1.1))
        checks.append((f"{label}: peak RSS of pelorun, MiB", peak, 32))
        checks.append((f"{label}: payload vs one frame", compressed / single, 1.02))

    print("\n| target | measured | at most | |")
    print("|---|---:|---:|---|")
    for name, value, limit in checks:
        print(f"| {name} | {value:.2f} | {limit:g} | {'met' if value <= limit else 'MISSED'} |")


if __name__ == "__main__":
    main()
