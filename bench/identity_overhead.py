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
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "pe"))
import identity_readback  # noqa: E402
import launch_time  # noqa: E402
from side_by_side import median_times  # noqa: E402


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
        outputs = {name: Path(work) / f"{name}.exe" for name in variants}
        times = median_times({name: [options.pelorun, "pack", folder, "--exec", program, "-o", outputs[name],
                                     "--launcher", options.launcher, *extra] for name, extra in variants.items()},
                             options.runs)
        results = {name: (*times[name], outputs[name].stat().st_size) for name in variants}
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
    app = launch_time.fresh_app_folder()
    packages = {}
    for name, extra in variants.items():
        packages[name] = launch_time.WORK / f"{name}.exe"
        subprocess.run([options.pelorun, "pack", str(app), "--exec", "app.exe", "-o", str(packages[name]),
                        "--launcher", options.launcher, *extra], check=True, capture_output=True)
    for name, (window, started) in launch_time.compare_launches(packages, options.runs).items():
        print(f"{name:9} launch: window after {window:.0f} ms, application after {started:.0f} ms (median)")


if __name__ == "__main__":
    if "--launch" in sys.argv and not __import__("os").environ.get("DISPLAY"):
        __import__("os").execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", sys.executable] + sys.argv)
    main()
