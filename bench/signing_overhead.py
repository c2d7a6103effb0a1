#!/usr/bin/env python3
"""What shipping a signed package costs, side by side in one run:

- packing, both layouts, with this packer (the embedded layout pads the
  package to 8 bytes through a scratch payload file; the side-file layout
  hashes the data file into the metadata) and with an older packer that does
  neither, on two folders made of files already on the machine;
- `pelorun verify` and `pelorun extract` (this build) of the side-file
  package with the data file's digest and of the older one without it;
- signing the packed file with osslsigncode;
- with --launch, starting a tiny package signed and unsigned under Wine
  through the end-to-end driver, as launch_time.py does.

    signing_overhead.py OLD_PELORUN [--runs N] [--launch]

OLD_PELORUN is a packer built before any of this, for example at 069ebf7
(`git worktree add /tmp/old-pelorun 069ebf7`, then in it `cmake --preset
native` and `cmake --build --preset native --target pelorun`). Both packers
take the Windows build's launcher; this one is build/native/bin/pelorun.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))
import launch_time  # noqa: E402
import run  # noqa: E402
from run_e2e import make_code_signing_certificate  # noqa: E402
from side_by_side import median_times  # noqa: E402

LAUNCHER = launch_time.WINDOWS_BIN / "pelorun-launcher.exe"


def pick_small_files(count, limit_bytes):
    """Files of 8 KiB to 1 MiB from /usr/share, in path order."""
    picked, total = [], 0
    for path in run.windows_can_hold(run.pick_small_files(4 * limit_bytes, 4 * count)):
        if len(picked) == count or total >= limit_bytes:
            break
        if path.stat().st_size >= 8 << 10:
            picked.append(path)
            total += path.stat().st_size
    return picked


def pick_large_files(count, smallest, largest):
    """A few large files from /usr/lib, in path order."""
    picked = []
    for directory, dirs, files in os.walk("/usr/lib"):
        dirs.sort()
        for name in sorted(files):
            path = Path(directory) / name
            try:
                if not path.is_symlink() and path.is_file() and smallest <= path.stat().st_size <= largest:
                    picked.append(path)
            except OSError:
                pass
            if len(picked) == count:
                return picked
    return picked


def package_size(exe):
    data = exe.with_suffix(".data")
    return exe.stat().st_size + (data.stat().st_size if data.exists() else 0)


def sign_command(exe, keys):
    cert, key = keys
    signed = exe.with_name(exe.stem + "-signed.exe")
    return ["osslsigncode", "sign", "-certs", cert, "-key", key, "-h", "sha256", "-in", exe, "-out", signed], signed


def measure_folder(label, folder, old_packer, keys, work, runs):
    files = [p for p in folder.rglob("*") if p.is_file()]
    print(f"\n{label}: {len(files)} files, {sum(p.stat().st_size for p in files) / 1e6:.0f} MB, "
          f"{runs} runs each, medians (wall ms / processor ms)")
    packers = {"old": old_packer, "new": launch_time.PACKER}
    layouts = {"embedded": [], "side file": ["--side-file"]}
    outputs = {}
    commands = {}
    for packer_name, packer in packers.items():
        for layout, extra in layouts.items():
            name = f"pack, {layout}, {packer_name}"
            outputs[name] = work / f"{packer_name}-{'side' if extra else 'embedded'}.exe"
            commands[name] = [packer, "pack", folder, "--exec", "app.exe", "-o", outputs[name],
                              "--launcher", LAUNCHER, *extra]

    def remove_output(name):
        for path in (outputs[name], outputs[name].with_suffix(".data")):
            path.unlink(missing_ok=True)

    rows = [(name, *times, package_size(outputs[name]))
            for name, times in median_times(commands, runs, remove_output).items()]

    out = work / "out"

    def clear_out(_):
        shutil.rmtree(out, ignore_errors=True)

    reading = {}
    for packer_name in packers:
        side = outputs[f"pack, side file, {packer_name}"]
        digest = "with data_sha256" if packer_name == "new" else "without data_sha256"
        reading[f"verify, side file, {digest}"] = [launch_time.PACKER, "verify", side]
        reading[f"extract, side file, {digest}"] = [launch_time.PACKER, "extract", "-q", side, out]
    rows += [(name, *times, None) for name, times in median_times(reading, runs, clear_out).items()]

    signing = {}
    for layout in ("embedded", "side file"):
        command, signed = sign_command(outputs[f"pack, {layout}, new"], keys)
        signing[f"osslsigncode sign, {layout}"] = command
    signed_sizes = {}
    # osslsigncode does not overwrite its output.
    for name, times in median_times(signing, runs, lambda name: Path(signing[name][-1]).unlink(missing_ok=True)).items():
        signed = Path(signing[name][-1])
        unsigned = Path(signing[name][-3])
        signed_sizes[name] = signed.stat().st_size - unsigned.stat().st_size
        rows.append((name, *times, signed_sizes[name]))

    print("| step | wall ms | processor ms | bytes |")
    print("|---|---:|---:|---:|")
    for name, wall, processor, size in rows:
        size_text = "" if size is None else (f"+{size:,}" if name.startswith("osslsigncode") else f"{size:,}")
        print(f"| {name} | {wall * 1000:.0f} | {processor * 1000:.0f} | {size_text} |")


def measure_launch(keys, runs):
    app = launch_time.fresh_app_folder()
    unsigned = launch_time.WORK / "unsigned.exe"
    subprocess.run([launch_time.PACKER, "pack", app, "--exec", "app.exe", "-o", unsigned, "--launcher", LAUNCHER],
                   check=True, capture_output=True)
    command, signed = sign_command(unsigned, keys)
    signed.unlink(missing_ok=True)
    subprocess.run([str(part) for part in command], check=True, capture_output=True)
    print(f"\ntiny package, unsigned {unsigned.stat().st_size:,} bytes, signed {signed.stat().st_size:,} bytes; "
          f"{runs} runs each, medians under Wine")
    print("| package | launcher start to progress window, ms | launcher start to application start, ms |")
    print("|---|---:|---:|")
    for name, (window, started) in launch_time.compare_launches({"unsigned": unsigned, "signed": signed},
                                                                runs).items():
        print(f"| {name} | {window:.0f} | {started:.0f} |")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("old_pelorun")
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--launch", action="store_true")
    options = parser.parse_args()
    for needed in (launch_time.PACKER, LAUNCHER, Path(options.old_pelorun)):
        if not needed.exists():
            sys.exit(f"missing {needed}: build the native and windows presets first")
    run.WORK.mkdir(parents=True, exist_ok=True)
    folders = {
        "small files": run.stage("signing-small", pick_small_files(2_000, 50 << 20)),
        "large files": run.stage("signing-large", pick_large_files(4, 10 << 20, 25 << 20)),
    }
    with tempfile.TemporaryDirectory() as scratch:
        work = Path(scratch)
        keys = make_code_signing_certificate(work)
        for label, folder in folders.items():
            measure_folder(label, folder, Path(options.old_pelorun), keys, work, options.runs)
        if options.launch:
            measure_launch(keys, options.runs)


if __name__ == "__main__":
    if "--launch" in sys.argv and not os.environ.get("DISPLAY"):
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", sys.executable] + sys.argv)
    main()
