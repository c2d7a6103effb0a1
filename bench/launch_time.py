#!/usr/bin/env python3
"""Launch overhead under Wine: how long a tiny package takes from process
start to the progress window and to the packaged application's start,
side by side with starting that application directly.

Runs the launcher through the end-to-end test driver (build/windows), on a
virtual display without a window manager, where Wine would wait 2 s for each
hidden window to be withdrawn; the package's windows are therefore unmanaged,
as in the demo.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
WINDOWS_BIN = ROOT / "build" / "windows" / "bin"
PACKER = ROOT / "build" / "native" / "bin" / "pelorun"
WINE_RUN = ROOT / "scripts" / "wine-run"
WORK = ROOT / "build" / "bench" / "launch"


def windows_path(path):
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")


def drive(program, temp):
    shutil.rmtree(temp, ignore_errors=True)
    temp.mkdir(parents=True)
    result = subprocess.run([str(WINE_RUN), str(WINDOWS_BIN / "e2e_driver.exe"), "--launcher", windows_path(program),
                             "--temp", windows_path(temp), "--cwd", windows_path(WORK)],
                            capture_output=True, check=True)
    lines = [line for line in result.stdout.decode().splitlines() if line.startswith("{")]
    report = json.loads(lines[-1])
    app = json.loads(report["stdout"].strip().splitlines()[-1])
    report["app_start_ms"] = (app["started_at_100ns"] - report["started_at_100ns"]) / 10_000
    return report


def mark_unmanaged(exe_name):
    # With no window manager on the virtual display, Wine waits 2 s for every
    # hidden managed window to be withdrawn; unmanaged windows, as the demo
    # uses, take no such wait, which a real desktop does not have either.
    subprocess.run([str(WINE_RUN), "reg", "add", f"HKCU\\Software\\Wine\\AppDefaults\\{exe_name}\\X11 Driver",
                    "/v", "Managed", "/d", "N", "/f"], capture_output=True)


def fresh_app_folder():
    """An empty WORK holding app/app.exe, the echo application, to pack."""
    shutil.rmtree(WORK, ignore_errors=True)
    app_folder = WORK / "app"
    app_folder.mkdir(parents=True)
    shutil.copy(WINDOWS_BIN / "echo_app.exe", app_folder / "app.exe")
    return app_folder


def compare_launches(packages, runs):
    """Starts each package (name -> path) `runs` times, the names taking
    turns, after one start each that pays Wine's first-start costs. Returns
    name -> (median ms from launcher start to the progress window, median ms
    to the application's start)."""
    os.environ.setdefault("WINEPREFIX", str(ROOT / "build" / "wineprefix-bench"))
    for package in packages.values():
        mark_unmanaged(Path(package).name)
        drive(package, WORK / "temp")
    samples = {name: [] for name in packages}
    for _ in range(runs):
        for name, package in packages.items():
            samples[name].append(drive(package, WORK / "temp"))
    return {name: (statistics.median(r["first_window_ms"] for r in reports),
                   statistics.median(r["app_start_ms"] for r in reports))
            for name, reports in samples.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--runs", type=int, default=7)
    options = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", sys.executable] + sys.argv)
    for needed in (PACKER, WINDOWS_BIN / "pelorun-launcher.exe", WINDOWS_BIN / "e2e_driver.exe",
                   WINDOWS_BIN / "echo_app.exe"):
        if not needed.exists():
            sys.exit(f"missing {needed}: build the native and windows presets first")
    os.environ.setdefault("WINEPREFIX", str(ROOT / "build" / "wineprefix-bench"))
    app_folder = fresh_app_folder()
    package = WORK / "tiny.exe"
    subprocess.run([PACKER, "pack", app_folder, "--exec", "app.exe", "-o", package,
                    "--launcher", WINDOWS_BIN / "pelorun-launcher.exe"], check=True, capture_output=True)
    direct = app_folder / "app.exe"
    mark_unmanaged(package.name)
    drive(package, WORK / "temp")  # the first GUI process in a prefix pays Wine's start-up once

    samples = {"package": [], "direct": []}
    for _ in range(options.runs):
        samples["package"].append(drive(package, WORK / "temp"))
        samples["direct"].append(drive(direct, WORK / "temp"))

    def median(kind, key):
        return statistics.median(report[key] for report in samples[kind])

    window = median("package", "first_window_ms")
    packaged_start = median("package", "app_start_ms")
    direct_start = median("direct", "app_start_ms")
    print(f"tiny package ({package.stat().st_size} bytes), {options.runs} runs each, medians, under Wine")
    print("| measure | ms |")
    print("|---|---:|")
    print(f"| launcher start to progress window shown | {window:.0f} |")
    print(f"| launcher start to application start | {packaged_start:.0f} |")
    print(f"| direct start to application start | {direct_start:.0f} |")
    print(f"| launch overhead before the application runs | {packaged_start - direct_start:.0f} |")
    print(f"| application start to launcher exit (clean-up) "
          f"| {median('package', 'exit_ms') - packaged_start:.0f} |")
    print(f"| application start to exit, started directly | {median('direct', 'exit_ms') - direct_start:.0f} |")


if __name__ == "__main__":
    main()
