#!/usr/bin/env python3
"""The cost of the application's identity: packing time and output size
with and without --icon and the version options, side by side.

    identity_overhead.py PELORUN LAUNCHER FOLDER [--runs N] [--launch]

Prints the median packing time and the size of each, and the differences.
With --launch it also starts a tiny package of each kind under Wine through
the end-to-end driver, as launch_time.py does (build/windows needed), and
compares the medians of launcher start to progress window and to the
application's start.
The icon is the one tests/pe/identity_readback.py makes (16 and 32 pixel
bitmaps and a 256 pixel PNG).
"""

import argparse
import resource
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "pe"))
import identity_readback  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("pelorun")
    parser.add_argument("launcher")
    parser.add_argument("folder")
    parser.add_argument("--exec", default=None, help="the program in FOLDER (default: its first file)")
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--launch", action="store_true")
    options = parser.parse_args()
    folder = Path(options.folder)
    program = options.exec or next(p for p in sorted(folder.rglob("*")) if p.is_file()).relative_to(folder).as_posix()
    with tempfile.TemporaryDirectory() as work:
        icon = Path(work) / "app.ico"
        icon.write_bytes(identity_readback.icon_file())
        variants = {"plain": [], "identity": ["--icon", str(icon), *identity_readback.IDENTITY_OPTIONS]}
        results = {}
        for name, extra in variants.items():
            output = Path(work) / f"{name}.exe"
            times = []
            cpu_times = []
            for _ in range(options.runs):
                # Processor time as well: on a busy machine the wall clock
                # mostly measures the wait for a core.
                cpu_before = resource.getrusage(resource.RUSAGE_CHILDREN)
                started = time.perf_counter()
                subprocess.run([options.pelorun, "pack", str(folder), "--exec", program, "-o", str(output),
                                "--launcher", options.launcher, *extra], check=True, capture_output=True)
                times.append(time.perf_counter() - started)
                cpu_after = resource.getrusage(resource.RUSAGE_CHILDREN)
                cpu_times.append(cpu_after.ru_utime + cpu_after.ru_stime - cpu_before.ru_utime - cpu_before.ru_stime)
            results[name] = (statistics.median(times), statistics.median(cpu_times), output.stat().st_size)
        for name, (seconds, cpu, size) in results.items():
            print(f"{name:9} pack {seconds * 1000:8.1f} ms wall, {cpu * 1000:8.1f} ms processor, "
                  f"size {size:12d} bytes")
        (plain_time, plain_cpu, plain_size) = results["plain"]
        (id_time, id_cpu, id_size) = results["identity"]
        print(f"identity  {(id_time - plain_time) * 1000:+.1f} ms wall, {(id_cpu - plain_cpu) * 1000:+.1f} ms "
              f"processor, {id_size - plain_size:+d} bytes")
        if options.launch:
            measure_launch(options, variants)


def measure_launch(options, variants):
    import os
    import shutil
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    import launch_time

    os.environ.setdefault("WINEPREFIX", str(launch_time.ROOT / "build" / "wineprefix-bench"))
    work = launch_time.WORK
    shutil.rmtree(work, ignore_errors=True)
    app = work / "app"
    app.mkdir(parents=True)
    shutil.copy(launch_time.WINDOWS_BIN / "echo_app.exe", app / "app.exe")
    packages = {}
    for name, extra in variants.items():
        package = work / f"{name}.exe"
        subprocess.run([options.pelorun, "pack", str(app), "--exec", "app.exe", "-o", str(package),
                        "--launcher", options.launcher, *extra], check=True, capture_output=True)
        subprocess.run([str(launch_time.WINE_RUN), "reg", "add",
                        f"HKCU\\Software\\Wine\\AppDefaults\\{name}.exe\\X11 Driver", "/v", "Managed", "/d", "N",
                        "/f"], capture_output=True)
        packages[name] = package
        launch_time.drive(package, work / "temp")  # Wine's first start
    samples = {name: [] for name in packages}
    for _ in range(options.runs):
        for name, package in packages.items():
            samples[name].append(launch_time.drive(package, work / "temp"))
    for name in packages:
        window = statistics.median(r["first_window_ms"] for r in samples[name])
        started = statistics.median(r["app_start_ms"] for r in samples[name])
        print(f"{name:9} launch: window after {window:.0f} ms, application after {started:.0f} ms (median)")


if __name__ == "__main__":
    if "--launch" in sys.argv and not __import__("os").environ.get("DISPLAY"):
        __import__("os").execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", sys.executable] + sys.argv)
    main()
