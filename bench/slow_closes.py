#!/usr/bin/env python3
"""Slow file closes: what a real-time scanner's work on every new file costs
an extraction of many small files.

Wine and Linux show no such cost, so the bench uses the test builds of the
packer and the launcher (pelorun-close-delay, pelorun-launcher-close-delay),
whose every file close first waits PELORUN_CLOSE_DELAY_MS milliseconds.
Side by side in one session, runs interleaved, medians:
  - `pelorun extract` of 5,000 small files with no delay and with 2 ms per
    close (and, with --baseline, another build's plain `pelorun extract`);
  - under Wine, with --launcher, the packaged application's start from a
    5,000-file package with no delay and with 2 ms per close.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import launch_time  # noqa: E402  (the Wine driver's helpers)

ROOT = Path(__file__).resolve().parent.parent
NATIVE_BIN = ROOT / "build" / "native" / "bin"
WINDOWS_BIN = ROOT / "build" / "windows" / "bin"
WORK = ROOT / "build" / "bench" / "slow_closes"
FILES = 5000
DELAY_MS = 2


def make_small_files(folder, count):
    """`count` files of 200 bytes to 4 KiB in folders of 50, and app.exe."""
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    for i in range(count):
        sub = folder / f"d{i // 50:03}"
        sub.mkdir(exist_ok=True)
        size = 200 + (i * 7919) % 3900
        (sub / f"f{i:05}.txt").write_bytes((f"file {i} line\n" * (size // 12 + 1)).encode()[:size])
    shutil.copy(WINDOWS_BIN / "echo_app.exe", folder / "app.exe")


def timed_extract(packer, package, delay_ms):
    out = WORK / "out"
    shutil.rmtree(out, ignore_errors=True)
    environment = dict(os.environ)
    if delay_ms is not None:
        environment["PELORUN_CLOSE_DELAY_MS"] = str(delay_ms)
    start = time.perf_counter()
    result = subprocess.run(["/usr/bin/time", "-f", "%M", str(packer), "extract", str(package), str(out)],
                            env=environment, capture_output=True, text=True)
    elapsed = (time.perf_counter() - start) * 1000
    if result.returncode != 0:
        sys.exit(f"{packer} extract failed: {result.stderr}")
    return elapsed, int(result.stderr.strip().splitlines()[-1]) / 1024


def bench_extract(package, runs, baseline):
    commands = {
        "pelorun extract, no delay": (NATIVE_BIN / "pelorun-close-delay", 0),
        f"pelorun extract, {DELAY_MS} ms per close": (NATIVE_BIN / "pelorun-close-delay", DELAY_MS),
    }
    if baseline:
        commands["baseline: pelorun extract, no delay"] = (Path(baseline), None)
    samples = {name: [] for name in commands}
    for name, (packer, delay) in commands.items():
        timed_extract(packer, package, delay)  # warm the page cache
    for _ in range(runs):
        for name, (packer, delay) in commands.items():
            samples[name].append(timed_extract(packer, package, delay))
    print(f"\n{FILES} small files, payload {package.stat().st_size / 1e6:.1f} MB, {runs} runs each, "
          f"medians, {os.cpu_count()} cores")
    print("| command | median ms | peak RSS MiB |")
    print("|---|---:|---:|")
    medians = {}
    for name, values in samples.items():
        medians[name] = statistics.median(v[0] for v in values)
        print(f"| {name} | {medians[name]:.0f} | {statistics.median(v[1] for v in values):.1f} |")
    added = medians[f"pelorun extract, {DELAY_MS} ms per close"] - medians["pelorun extract, no delay"]
    print(f"\nadded by {FILES} x {DELAY_MS} ms = {FILES * DELAY_MS / 1000:.0f} s of closing: {added:.0f} ms "
          f"(overlapped {FILES * DELAY_MS / max(added, 1):.0f}x; target: at most 1000 ms)")


def bench_launcher(folder, runs):
    launcher = WINDOWS_BIN / "pelorun-launcher-close-delay.exe"
    package = WORK / "many.exe"
    subprocess.run([str(NATIVE_BIN / "pelorun"), "pack", str(folder), "--exec", "app.exe", "-o", str(package),
                    "--launcher", str(launcher)], check=True, capture_output=True)
    starts = {0: [], DELAY_MS: []}
    launch_time.WORK.mkdir(parents=True, exist_ok=True)
    launch_time.mark_unmanaged(package.name)
    for delay in starts:
        os.environ["PELORUN_CLOSE_DELAY_MS"] = str(delay)
        launch_time.drive(package, WORK / "temp")
    for _ in range(runs):
        for delay, values in starts.items():
            os.environ["PELORUN_CLOSE_DELAY_MS"] = str(delay)
            values.append(launch_time.drive(package, WORK / "temp")["app_start_ms"])
    os.environ.pop("PELORUN_CLOSE_DELAY_MS", None)
    print(f"\nlauncher under Wine, {FILES} small files ({package.stat().st_size / 1e6:.1f} MB), {runs} runs each, medians")
    print("| close delay | launcher start to application start, ms |")
    print("|---|---:|")
    for delay, values in starts.items():
        print(f"| {delay} ms | {statistics.median(values):.0f} |")
    added = statistics.median(starts[DELAY_MS]) - statistics.median(starts[0])
    print(f"\nadded by the delay: {added:.0f} ms (target: at most 1000 ms)")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--baseline", help="another build's pelorun, timed without a delay")
    parser.add_argument("--launcher", action="store_true", help="also time the launcher under Wine")
    options = parser.parse_args()
    if options.launcher and not os.environ.get("DISPLAY"):
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", sys.executable] + sys.argv)
    for needed in (NATIVE_BIN / "pelorun", NATIVE_BIN / "pelorun-close-delay", WINDOWS_BIN / "echo_app.exe"):
        if not needed.exists():
            sys.exit(f"missing {needed}: build the native and windows presets first")
    os.environ.setdefault("WINEPREFIX", str(ROOT / "build" / "wineprefix-bench"))
    folder = WORK / "files"
    make_small_files(folder, FILES)
    package = WORK / "many.pelorun.exe"
    subprocess.run([str(NATIVE_BIN / "pelorun"), "pack", str(folder), "--exec", "app.exe", "-o", str(package),
                    "--launcher", str(WINDOWS_BIN / "pelorun-launcher.exe")], check=True, capture_output=True)
    bench_extract(package, options.runs, options.baseline)
    if options.launcher:
        bench_launcher(folder, options.runs)


if __name__ == "__main__":
    main()
