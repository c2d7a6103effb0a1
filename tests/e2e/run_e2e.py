#!/usr/bin/env python3
"""End-to-end tests of pelorun-launcher.exe under Wine on a virtual display.

Each scenario packs a small application of our own (echo_app.exe, which
reports its arguments, working directory and environment on standard output
and ends with the status it is asked for), runs the package through the test
driver (e2e_driver.exe: captured standard error, a TEMP of the scenario's
own, a report of every window and dialog) and checks the report.

    run_e2e.py --group success --launcher L --driver D --echo-app E --packer P --work DIR

Groups: success, window, failures, cancel, layouts. Without a DISPLAY the
script runs itself again under xvfb-run.
"""

import argparse
import fcntl
import io
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tarfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
WINE_RUN = ROOT / "scripts" / "wine-run"
SCREEN = "-screen 0 1280x1024x24"
CLASS = "PelorunProgressWindow"

# Window styles the launcher sets, and those it must not have.
WS_VISIBLE, WS_CLIPCHILDREN, WS_CAPTION, WS_SYSMENU = 0x10000000, 0x02000000, 0x00C00000, 0x00080000
WS_THICKFRAME, WS_MINIMIZEBOX, WS_MAXIMIZEBOX = 0x00040000, 0x00020000, 0x00010000
WS_EX_TOPMOST, WS_EX_ACCEPTFILES = 0x8, 0x10

# Arguments that only survive proper quoting: blanks, quotes, backslashes
# (trailing ones before the closing quote too), empty strings, non-ASCII.
TRICKY_ARGS = ["plain", "with space", "", "say \"hi\"", "C:\\dir\\", "C:\\my dir\\", "a\\\\\"b",
               "tab\there", "\u00fcnicode \u65e5\u672c", "", "--exit=0"]


def windows_path(path):
    """The Wine drive path of a Unix path (Wine maps Z: to /)."""
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def check_equal(actual, expected, what):
    if actual != expected:
        raise Failure(f"{what}: expected {expected!r}, got {actual!r}")


# ---------------------------------------------------------------- packages


def tar_bytes(entries):
    """A tar archive (pax format) of (name, bytes-or-None-for-a-directory) in order."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.PAX_FORMAT) as archive:
        for name, data in entries:
            info = tarfile.TarInfo(name)
            info.mtime = 1700000000
            if data is None:
                info.type = tarfile.DIRTYPE
                info.mode = 0o755
                archive.addfile(info)
            else:
                info.size = len(data)
                info.mode = 0o644
                archive.addfile(info, io.BytesIO(data))
    return buffer.getvalue()


def zstd(data, level=3):
    return subprocess.run(["zstd", "-q", "-c", f"-{level}"], input=data, capture_output=True, check=True).stdout


def metadata_json(exec_name, args, title, size):
    record = {"exec": exec_name, "args": args, "uncompressed_size": size}
    if title is not None:
        record["title"] = title
    return json.dumps(record, ensure_ascii=False).encode()


def write_embedded(path, launcher, metadata, payload):
    """launcher, then the data section (u64 metadata length, metadata, payload), then the trailer."""
    section = struct.pack("<Q", len(metadata)) + metadata + payload
    path.write_bytes(launcher + section + struct.pack("<Q", len(section)) + b"\x00")


def write_side_file(path, launcher, metadata, payload):
    """launcher, metadata, trailer with flag 1; the payload in NAME.data beside it."""
    path.write_bytes(launcher + metadata + struct.pack("<Q", len(metadata)) + b"\x01")
    path.with_suffix(".data").write_bytes(payload)


class Harness:
    def __init__(self, options):
        self.options = options
        self.work = Path(options.work) / "groups" / options.group
        shutil.rmtree(self.work, ignore_errors=True)
        self.work.mkdir(parents=True)
        self.launcher = Path(options.launcher).read_bytes()
        self.echo_app = Path(options.echo_app).read_bytes()
        self.packer = self.find_packer()

    def find_packer(self):
        if self.options.packer and Path(self.options.packer).is_file():
            return [self.options.packer]
        if self.options.packer_exe and Path(self.options.packer_exe).is_file():
            return [str(WINE_RUN), self.options.packer_exe]
        print("note: no packer built; packages are assembled by the test itself", flush=True)
        return None

    def app_folder(self, name, extra_files=()):
        """A folder with echo_app.exe as app.exe, and more files if asked."""
        folder = self.work / name
        folder.mkdir()
        (folder / "app.exe").write_bytes(self.echo_app)
        for relative, data in extra_files:
            target = folder / relative
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_bytes(data)
        return folder

    def pack(self, folder, output, args, title=None, side_file=False, exec_name="app.exe"):
        """Packs `folder` with the packer (or the same layout by hand without one)."""
        if self.packer:
            command = self.packer + ["pack", str(folder), "--exec", exec_name, "-o", str(output),
                                     "--launcher", self.options.launcher]
            if title is not None:
                command += ["--title", title]
            if side_file:
                command += ["--side-file"]
            command += ["--"] + args
            try:
                packed = subprocess.run(command, capture_output=True)
            except OSError as error:
                raise Failure(f"the packer cannot be run: {error}") from None
            if packed.returncode != 0:
                raise Failure(f"the packer failed ({packed.returncode}): "
                              f"{packed.stderr.decode(errors='replace').strip()}")
            return output
        entries = []
        for path in sorted(folder.rglob("*")):
            name = path.relative_to(folder).as_posix()
            entries.append((name + "/", None) if path.is_dir() else (name, path.read_bytes()))
        size = sum(len(data) for _, data in entries if data is not None)
        meta = metadata_json(exec_name, args, title, size)
        writer = write_side_file if side_file else write_embedded
        writer(output, self.launcher, meta, zstd(tar_bytes(entries)))
        return output

    def assemble(self, output, entries, args=(), title=None, size=None, exec_name="app.exe", payload=None,
                 metadata=None):
        """A package made by hand, for contents the packer would never write."""
        if payload is None:
            payload = zstd(tar_bytes(entries))
        if size is None:
            size = sum(len(data) for _, data in entries if data is not None)
        if metadata is None:
            metadata = metadata_json(exec_name, list(args), title, size)
        write_embedded(output, self.launcher, metadata, payload)
        return output

    def run(self, package, name, launcher_args=(), close_after=None, temp=None, screenshot=None):
        """Runs `package` through the driver; returns its report."""
        if temp is None:
            temp = self.work / f"{name}.temp"
            temp.mkdir()
        command = [str(WINE_RUN), self.options.driver, "--launcher", windows_path(package),
                   "--temp", windows_path(temp), "--cwd", windows_path(self.work), "--timeout", "90000"]
        if close_after is not None:
            command += ["--close-after", str(close_after)]
        if screenshot is not None:
            command += ["--screenshot", windows_path(screenshot)]
        command += ["--"] + list(launcher_args)
        started = time.monotonic()
        try:
            result = subprocess.run(command, capture_output=True, timeout=180)
        except subprocess.TimeoutExpired:
            raise Failure("the driver itself did not end within 180 s") from None
        if result.returncode != 0:
            raise Failure(f"driver failed ({result.returncode}): {result.stderr.decode(errors='replace')}")
        lines = [line for line in result.stdout.decode("utf-8").splitlines() if line.startswith("{")]
        check(lines, f"no report from the driver: {result.stdout!r} {result.stderr!r}")
        report = json.loads(lines[-1])
        report["elapsed"] = time.monotonic() - started
        if report["elapsed"] > 20:
            print(f"note: {name} took {report['elapsed']:.0f} s (window after {report['first_window_ms']} ms, "
                  f"launcher ended after {report['exit_ms']} ms)", flush=True)
        check(not report["timed_out"], "the launcher did not end in time")
        return report


# ----------------------------------------------------------------- reports


def progress_windows(report):
    return [w for w in report["windows"] if w["class"] == CLASS]


def the_progress_window(report):
    windows = progress_windows(report)
    check_equal(len(windows), 1, "number of progress windows")
    return windows[0]


def app_output(report):
    lines = [line for line in report["stdout"].splitlines() if line.startswith("{")]
    check_equal(len(lines), 1, "lines of application output")
    return json.loads(lines[0])


def check_clean_temp(report):
    check_equal(report["temp_left"], [], "left in TEMP")


def check_single_dialog(report, pattern):
    check_equal(len(report["dialogs"]), 1, "number of dialogs")
    dialog = report["dialogs"][0]
    check_equal(dialog["caption"], "Error", "dialog caption")
    check(re.fullmatch(pattern, dialog["text"]) is not None,
          f"dialog text {dialog['text']!r} does not match {pattern!r}")
    # The icon is not checked: Wine keeps icons per process, so the driver
    # cannot compare the dialog's icon with the system's error icon.
    return dialog


def bar_of(window):
    bars = [c for c in window["children"] if c["class"] == "msctls_progress32"]
    check_equal(len(bars), 1, "progress bars")
    return bars[0]


def window_at_dialog(dialog):
    windows = [w for w in dialog["windows"] if w["class"] == CLASS]
    check_equal(len(windows), 1, "progress windows while the dialog was up")
    return windows[0]


# --------------------------------------------------------------- scenarios


def group_success(h):
    """The application's status comes back unchanged, and it got exactly its args."""
    for name, status in [("status 0", 0), ("status 3", 3), ("crash status", 0xC0000005)]:
        yield name
        args = TRICKY_ARGS + [f"--exit={status:#x}"]
        folder = h.app_folder(f"success-{status}")
        package = h.pack(folder, h.work / f"success-{status}.exe", args, title="Success")
        # The launcher's own arguments must change nothing.
        report = h.run(package, f"success-{status}", launcher_args=["--exit=9", "own argument", ""])
        check_equal(report["exit_code"], status, "exit status")
        output = app_output(report)
        check_equal(output["crt_args"], args, "arguments seen by the C runtime")
        check_equal(output["shell_args"], args, "arguments seen by CommandLineToArgvW")
        check_equal(output["cwd"].lower(), windows_path(h.work).lower(), "working directory")
        check_equal(output["backtrace"], "1", "PELORUN_BACKTRACE")
        temp_prefix = windows_path(h.work / f"success-{status}.temp").lower() + "\\.tmp"
        check(output["program"].lower().startswith(temp_prefix), f"program ran from {output['program']!r}")
        check_equal(report["dialogs"], [], "dialogs")
        check_equal(report["stderr"], "", "standard error")
        check_clean_temp(report)


    yield "a process the application left behind keeps the directory"
    # The application starts a copy of itself that runs on from the
    # directory: its file cannot be deleted, which goes to standard error,
    # and the status is still the application's.
    folder = h.app_folder("linger")
    package = h.pack(folder, h.work / "linger.exe", ["--exit=6", "--linger=4000"])
    report = h.run(package, "linger")
    check_equal(report["exit_code"], 6, "exit status")
    check_equal(report["dialogs"], [], "dialogs")
    temp = windows_path(h.work / "linger.temp")
    pattern = r"Failed to delete temp dir: .+ at path \"" + re.escape(temp.replace("\\", "\\\\")) + r"\\\\\.tmp\w{6}\"\n"
    check(re.fullmatch(pattern, report["stderr"]) is not None, f"standard error {report['stderr']!r}")
    check_equal(len(report["temp_left"]) > 0, True, "the directory in use is left")
    time.sleep(4)


def group_window(h):
    """Caption, geometry, styles, label and bar of the progress window."""
    # Enough files that the window stays on screen for a while, and
    # zero-size entries after the application that keep the worker busy after
    # the last counted byte, so a notice is handled while `finished` is false.
    files = [(f"data/{i:03}.bin", os.urandom(16384)) for i in range(150)]
    empties = [(f"z/empty{i:03}.txt", b"") for i in range(40)]
    folder = h.app_folder("window", files + empties)
    rows = [("title from metadata", "Custom \u00e9 title", "Custom \u00e9 title"),
            ("no title gives Installer", None, "Installer"),
            ("empty title gives an empty caption", "", "")]
    for name, title, caption in rows:
        yield name
        package = h.pack(folder, h.work / f"window-{len(caption)}.exe", ["--exit=0", "--sleep=200"], title=title)
        report = h.run(package, f"window-{len(caption)}")
        check_equal(report["exit_code"], 0, "exit status")
        window = the_progress_window(report)
        check_equal(window["caption"], caption, "caption")
        check_equal(window["captions"][-1], caption, "last caption")
        check(window["ever_visible"], "the window was never visible")
        check(not window["visible"], "the window was not hidden for the application")
        check_clean_temp(report)

    yield "geometry, styles and controls"
    # The last report holds the window as the application found it.
    check_equal(window["client_size"], [300, 100], "client size")
    width, height = report["screen"]
    expected = [int((width - 300) / 2), int((height - 100) / 2)]
    check_equal(window["window_rect"][:2], expected, "top-left corner (centred by the client size)")
    style = window["style"]
    for flag, flag_name in [(WS_CLIPCHILDREN, "WS_CLIPCHILDREN"), (WS_CAPTION, "WS_CAPTION"),
                            (WS_SYSMENU, "WS_SYSMENU")]:
        check(style & flag, f"style lacks {flag_name}")
    for flag, flag_name in [(WS_THICKFRAME, "WS_THICKFRAME"), (WS_MINIMIZEBOX, "WS_MINIMIZEBOX"),
                            (WS_MAXIMIZEBOX, "WS_MAXIMIZEBOX")]:
        check(not style & flag, f"style has {flag_name}")
    check(not window["ex_style"] & (WS_EX_TOPMOST | WS_EX_ACCEPTFILES), "topmost or accepting dropped files")
    labels = [c for c in window["children"] if c["class"].lower() == "static"]
    check_equal(len(labels), 1, "labels")
    label = labels[0]
    check_equal(label["text"], "Extracting...", "label text")
    check_equal(label["rect"], [10, 10, 290, 35], "label rectangle")
    check_equal(label["style"], 0x50000180, "label style")
    top, bottom = label["client_rect"][1], 25 - label["client_rect"][3]
    check(top == bottom and top >= 0, f"label text area not centred: {label['client_rect']}")
    bar = bar_of(window)
    check_equal(bar["rect"], [10, 40, 290, 65], "bar rectangle")
    check_equal(bar["style"], 0x50000000, "bar style")
    check_equal(bar["range"], [0, 100], "bar range")

    # The bar at a failure dialog, where the main thread still answers: a
    # declared size below the counted bytes sets 300, which the control
    # clamps to full; a declared size of 0 leaves the bar at 0.
    entries = [("app.bin", b"x" * 3000)] + [(f"z/e{i:02}", b"") for i in range(40)]
    for name, size, position in [("declared size too small", 1000, 100), ("declared size 0", 0, 0),
                                 ("declared size too large", 6000, 50)]:
        yield f"bar with {name}"
        package = h.assemble(h.work / f"bar-{size}.exe", entries, size=size, exec_name="missing.exe")
        report = h.run(package, f"bar-{size}")
        dialog = check_single_dialog(report, r"Failed to execute application: .*\(os error 2\)")
        check_equal(bar_of(window_at_dialog(dialog))["pos"], position, "bar position")


def group_failures(h):
    """Each failure's dialog, error line, status and clean-up."""
    folder = h.app_folder("failures")
    good = h.pack(folder, h.work / "good.exe", ["--exit=0"])
    data = good.read_bytes()

    # The section length in the trailer points before the start of the file.
    too_long = h.work / "corrupt-length.exe"
    length = len(data) + 100
    too_long.write_bytes(data[:-9] + struct.pack("<Q", length) + b"\x00")
    message = (f"Invalid data section size: {length} (file size: {len(data)}, min: 10, max: {len(data) - 9})")
    # The metadata lacks a field.
    bad_metadata = h.assemble(h.work / "corrupt-metadata.exe", [], metadata=b'{"args":[],"uncompressed_size":1}')
    # Cut inside the payload: the last byte becomes an unknown layout flag.
    cut = len(data) - 50
    while data[cut - 1] in (0, 1):
        cut -= 1
    truncated = h.work / "truncated.exe"
    truncated.write_bytes(data[:cut])
    rows = [("section length past the file", too_long, message),
            ("metadata without exec", bad_metadata, "missing field `exec` at line 1 column 33"),
            ("truncated package", truncated, f"Invalid flag byte: expected 0 for embedded data, got {data[cut - 1]}"),
            ("launcher without any package", Path(h.options.launcher), None)]
    for name, package, text in rows:
        yield f"read failure: {name}"
        report = h.run(package, f"read-{package.stem}")
        dialog = check_single_dialog(report, "Failed to read payload: .*")
        if text is not None:
            check_equal(dialog["text"], "Failed to read payload: " + text, "dialog text")
        cause = dialog["text"][len("Failed to read payload: "):]
        check_equal(report["stderr"], f"Error: {cause}\n", "standard error")
        check_equal(report["exit_code"], 1, "exit status")
        check_equal(progress_windows(report), [], "progress windows")
        check_clean_temp(report)

    yield "exec names no file"
    # By hand: the packer refuses an exec that names no file.
    empties = [(f"z/e{i:02}", b"") for i in range(40)]
    missing = h.assemble(h.work / "missing-exec.exe", [("app.exe", h.echo_app)] + empties, exec_name="nothere.exe")
    report = h.run(missing, "missing-exec")
    dialog = check_single_dialog(report, r"Failed to execute application: .+ \(os error 2\)")
    check_equal(report["exit_code"], 1, "exit status")
    check_clean_temp(report)
    window = window_at_dialog(dialog)
    check(not window["visible"], "the window was not hidden before the application start")
    check_equal(bar_of(window)["pos"], 100, "bar position")

    # One tiny entry: the worker is done before the main thread handles its
    # first notice, so both notices see `finished` and two quit messages are
    # posted. The one left over must not close the dialog that follows.
    for attempt in range(3):
        yield f"dialog after a quick extraction stays up (run {attempt + 1})"
        tiny = h.assemble(h.work / f"tiny-{attempt}.exe", [("readme.txt", b"hi")], exec_name="missing.exe")
        report = h.run(tiny, f"tiny-{attempt}")
        check_single_dialog(report, r"Failed to execute application: .+ \(os error 2\)")
        check_equal(report["exit_code"], 1, "exit status")
        check_clean_temp(report)

    small = [("a.txt", b"hi"), ("b.txt", b"b")]
    unpack_rows = [
        ("a header with a wrong checksum", "archive header checksum mismatch",
         zstd(corrupt_last_header(tar_bytes(small)))),
        ("a payload that is not zstd", "Unknown frame descriptor", b"this is no zstd frame at all"),
        ("a payload cut inside its frame", "incomplete frame", zstd(tar_bytes(small))[:-7]),
    ]
    for name, text, payload in unpack_rows:
        yield f"extraction failure: {name}"
        package = h.assemble(h.work / f"unpack-{len(text)}.exe", small, payload=payload)
        report = h.run(package, f"unpack-{len(text)}")
        dialog = check_single_dialog(report, re.escape("Extraction error: " + text))
        check_equal(report["exit_code"], 1, "exit status")
        check_equal(report["stderr"], "", "standard error")
        check_clean_temp(report)
        check(window_at_dialog(dialog)["visible"], "the window is hidden during the worker's dialog")

    yield "temporary directory cannot be created"
    # TEMP names a folder that does not exist: the worker cannot make its directory.
    report = h.run(good, "no-temp", temp=h.work / "no-such-folder")
    check_single_dialog(report, r"Failed to create temp dir: .+ \(os error 3\) at path \".*no-such-folder.*\"")
    check_equal(report["exit_code"], 1, "exit status")


def corrupt_last_header(tar):
    """Breaks the checksum field of the archive's last header."""
    position, last = 0, None
    while position + 512 <= len(tar) and tar[position:position + 512] != b"\0" * 512:
        size = int(tar[position + 124:position + 136].split(b"\0")[0].strip() or b"0", 8)
        last = position
        position += 512 + (size + 511) // 512 * 512
    block = bytearray(tar[last:last + 512])
    block[148:156] = b"0000001\0"
    return tar[:last] + bytes(block) + tar[last + 512:]


def group_cancel(h):
    """Closing the window during a large extraction: status 0, no dialog, nothing left."""
    yield "close between entries"
    # Creating a file costs Wine far more than writing a few kB into it:
    # 3000 small files take seconds to unpack from a package of 13 MB.
    many = h.app_folder("cancel-many", [(f"data/{i:04}.bin", os.urandom(4096)) for i in range(3000)])
    package = h.pack(many, h.work / "cancel-many.exe", ["--exit=7"])
    shutil.rmtree(many)
    report = h.run(package, "cancel-many", close_after=150)
    check_cancelled(report)

    yield "close while the last entry is written"
    # The packer stores entries by name: the big file comes last. The close
    # arrives while it is written, after the worker's last look at the flag,
    # so the worker succeeds anyway and the launcher itself must remove the
    # directory the worker published.
    big = h.work / "cancel-big"
    big.mkdir()
    (big / "app.exe").write_bytes(h.echo_app)
    with open(big / "zz_last.bin", "wb") as output:
        for _ in range(384):
            output.write(os.urandom(1 << 20))
    package = h.pack(big, h.work / "cancel-big.exe", ["--exit=7"])
    shutil.rmtree(big)
    report = h.run(package, "cancel-big", close_after=150)
    check_cancelled(report)


def check_cancelled(report):
    check(report["closed"], "the driver did not close the window")
    check_equal(report["exit_code"], 0, "exit status")
    check_equal(report["dialogs"], [], "dialogs")
    check_equal(report["stdout"], "", "application output (it must not run)")
    check_equal(report["stderr"], "", "standard error")
    check_clean_temp(report)
    check(not the_progress_window(report)["visible"], "the window is still visible")


def group_layouts(h):
    """Both package layouts, a missing data file, and an unusual launcher path."""
    yield "side-file package runs"
    folder = h.app_folder("layouts")
    side = h.pack(folder, h.work / "side.exe", ["side file", "--exit=5"], side_file=True)
    check(side.with_suffix(".data").is_file(), "the packer wrote no data file")
    report = h.run(side, "side")
    check_equal(report["exit_code"], 5, "exit status")
    check_equal(app_output(report)["crt_args"], ["side file", "--exit=5"], "arguments")
    check_clean_temp(report)

    yield "side-file package without its data file"
    side.with_suffix(".data").unlink()
    report = h.run(side, "side-missing")
    dialog = check_single_dialog(report, "Failed to read payload: Data file not found: .*")
    data_path = dialog["text"][len("Failed to read payload: Data file not found: "):]
    check_equal(data_path.lower(), windows_path(side.with_suffix(".data")).lower(), "data file path")
    check_equal(report["stderr"], f"Error: Data file not found: {data_path}\n", "standard error")
    check_equal(report["exit_code"], 1, "exit status")
    check_equal(progress_windows(report), [], "progress windows")

    yield "embedded package at a path with spaces and non-ASCII letters"
    odd = h.work / "dir with spaces \u00e4\u00f6"
    odd.mkdir()
    package = h.pack(folder, odd / "setup \u00fc.exe", ["--exit=4"])
    report = h.run(package, "odd-path")
    check_equal(report["exit_code"], 4, "exit status")
    check_clean_temp(report)


GROUPS = {"success": group_success, "window": group_window, "failures": group_failures,
          "cancel": group_cancel, "layouts": group_layouts}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--group", choices=sorted(GROUPS), required=True)
    parser.add_argument("--launcher", required=True)
    parser.add_argument("--driver", required=True)
    parser.add_argument("--echo-app", required=True)
    parser.add_argument("--packer", default="")
    parser.add_argument("--packer-exe", default="")
    parser.add_argument("--work", required=True)
    options = parser.parse_args()

    work = Path(options.work).resolve()
    work.mkdir(parents=True, exist_ok=True)
    if not os.environ.get("DISPLAY"):
        if not shutil.which("xvfb-run"):
            sys.exit("no DISPLAY and no xvfb-run")
        # Groups on displays of their own take turns: Wine's desktop process
        # belongs to the display of the run that started it, and goes when
        # that display goes. (Under one shared display they run side by side.)
        lock = os.open(work / "display.lock", os.O_RDWR | os.O_CREAT)
        fcntl.flock(lock, fcntl.LOCK_EX)
        os.set_inheritable(lock, True)
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", SCREEN, sys.executable] + sys.argv)

    # A Wine prefix of the tests' own: a Wine process started elsewhere
    # without a display (a console test, say) would otherwise own the shared
    # prefix's desktop, and no window could be created under it.
    prefix = work / "wineprefix"
    os.environ["WINEPREFIX"] = str(prefix)
    with open(work / "prefix.lock", "w") as lock:
        # The first group makes the prefix; the others wait for it.
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not (prefix / "system.reg").exists():
            shutil.rmtree(prefix, ignore_errors=True)
            started = time.monotonic()
            subprocess.run([str(WINE_RUN), options.echo_app], capture_output=True, timeout=300)
            print(f"note: made the Wine prefix in {time.monotonic() - started:.0f} s", flush=True)
    harness = Harness(options)
    # A group yields the name of each scenario as it begins it; a failed
    # check ends the group (later scenarios often build on earlier ones).
    passed, failed, current, since = 0, 0, None, time.monotonic()
    try:
        for name in GROUPS[options.group](harness):
            if current is not None:
                print(f"ok   {options.group}: {current} ({time.monotonic() - since:.1f} s)", flush=True)
                passed += 1
            current, since = name, time.monotonic()
        print(f"ok   {options.group}: {current} ({time.monotonic() - since:.1f} s)", flush=True)
        passed += 1
    except Failure as failure:
        print(f"FAIL {options.group}: {current or 'setup'}: {failure}", flush=True)
        failed += 1
    print(f"{passed} passed, {failed} failed", flush=True)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
