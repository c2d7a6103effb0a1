#!/usr/bin/env python3
"""End-to-end tests of pelorun-launcher.exe under Wine on a virtual display.

Each scenario packs a small application of our own (echo_app.exe, which
reports its arguments, working directory and environment on standard output
and ends with the status it is asked for), runs the package through the test
driver (e2e_driver.exe: captured standard error, a TEMP of the scenario's
own, a report of every window and dialog) and checks the report.

    run_e2e.py --group success --launcher L --driver D --echo-app E --packer P --work DIR

Groups: success, window, failures, cancel, layouts, faults, load, survive, shipping, identity,
signing, batch, console (the console launcher, --console-launcher). Without a
DISPLAY the script runs itself again under xvfb-run. The random moments of
the cancel group come from a seed it prints; PELORUN_E2E_SEED=N replays one.
"""

import argparse
import ctypes
import ctypes.util
import fcntl
import functools
import io
import json
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tarfile
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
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


def run_wine(command, timeout, env=None):
    """Runs a Wine command; returns (status, stdout, stderr) as bytes.

    The output goes to files, not pipes: a wineserver that the command
    starts inherits them and outlives it, and a pipe would only reach its end
    when that server ends - after all Wine programs run side by side."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        status = subprocess.run(command, stdout=out, stderr=err, stdin=subprocess.DEVNULL, timeout=timeout,
                                env=env).returncode
        out.seek(0)
        err.seek(0)
        return status, out.read(), err.read()


def zstd(data, level=3):
    return subprocess.run(["zstd", "-q", "-c", f"-{level}"], input=data, capture_output=True, check=True).stdout


def metadata_json(exec_name, args, title, size, forward_args=False):
    record = {"exec": exec_name, "args": args, "uncompressed_size": size}
    if title is not None:
        record["title"] = title
    if forward_args:
        record["forward_args"] = True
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

    def pack(self, folder, output, args, title=None, side_file=False, exec_name="app.exe", forward_args=False,
             options=()):
        """Packs `folder` with the packer (or the same layout by hand without one)."""
        if self.packer:
            command = self.packer + ["pack", str(folder), "--exec", exec_name, "-o", str(output),
                                     "--launcher", self.options.launcher, *options]
            if title is not None:
                command += ["--title", title]
            if side_file:
                command += ["--side-file"]
            if forward_args:
                command += ["--forward-args"]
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
        meta = metadata_json(exec_name, args, title, size, forward_args)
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

    def run(self, package, name, launcher_args=(), close_after=None, temp=None, screenshot=None, timeout_ms=90000,
            poll_ms=None, env=None, list_temp=True, kill_after=None, end_session_after=None,
            replace_before_resume=None, pipes=False, stdin=None, ctrl_c_after=None, console_stderr=False):
        """Runs `package` through the driver; returns its report. `env` is the
        environment for Wine (the driver and the launcher inherit it)."""
        if temp is None:
            temp = self.work / f"{name}.temp"
            temp.mkdir()
        command = [str(WINE_RUN), self.options.driver, "--launcher", windows_path(package),
                   "--temp", windows_path(temp), "--cwd", windows_path(self.work), "--timeout", str(timeout_ms)]
        if close_after is not None:
            command += ["--close-after", str(close_after)]
        if kill_after is not None:
            command += ["--kill-after", str(kill_after)]
        if end_session_after is not None:
            command += ["--end-session-after", str(end_session_after)]
        if screenshot is not None:
            command += ["--screenshot", windows_path(screenshot)]
        if poll_ms is not None:
            command += ["--poll", str(poll_ms)]
        if replace_before_resume is not None:
            command += ["--replace-before-resume", windows_path(replace_before_resume)]
        if not list_temp:
            command += ["--no-temp-listing"]
        if pipes:
            command += ["--pipes"]
        if stdin is not None:
            command += ["--stdin", windows_path(stdin)]
        if console_stderr:
            command += ["--console-stderr"]
        if ctrl_c_after is not None:
            command += ["--ctrl-c-after", str(ctrl_c_after)]
        command += ["--"] + list(launcher_args)
        started = time.monotonic()
        try:
            status, stdout, stderr = run_wine(command, timeout_ms / 1000 + 90, env)
        except subprocess.TimeoutExpired:
            raise Failure(f"the driver itself did not end within {timeout_ms / 1000 + 90:.0f} s") from None
        if status != 0:
            raise Failure(f"driver failed ({status}): {stderr.decode(errors='replace')}")
        lines = [line for line in stdout.decode("utf-8").splitlines() if line.startswith("{")]
        check(lines, f"no report from the driver: {stdout!r} {stderr!r}")
        report = json.loads(lines[-1])
        report["elapsed"] = time.monotonic() - started
        # The driver starts the launcher again only when the system refused
        # the start before the launcher ran; a launcher that ran is never retried.
        if report["start_refusals"]:
            print(f"note: {name}: the system refused to start the launcher "
                  f"{len(report['start_refusals'])} time(s) (CreateProcessW error "
                  f"{', '.join(map(str, report['start_refusals']))}); the driver started it again", flush=True)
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


    yield "a process the application left behind keeps the directory whole"
    # The application starts a copy of itself that runs on from the
    # directory and holds a file of it open: none of its files may be
    # deleted (a-first.txt comes first in name order), which goes to
    # standard error, and the status is still the application's.
    folder = h.app_folder("linger", [("a-first.txt", b"first"), ("sub/z-last.txt", b"last")])
    package = h.pack(folder, h.work / "linger.exe", ["--exit=6", "--linger=9000"])
    linger_temp = h.work / "linger.temp"
    linger_temp.mkdir()
    report = h.run(package, "linger", temp=linger_temp)
    lived_until = time.monotonic() + 9
    check_equal(report["exit_code"], 6, "exit status")
    check_equal(report["dialogs"], [], "dialogs")
    temp = windows_path(linger_temp)
    pattern = r"Failed to delete temp dir: .+ at path \"" + re.escape(temp.replace("\\", "\\\\")) + r"\\\\\.tmp\w{6}\"\n"
    check(re.fullmatch(pattern, report["stderr"]) is not None, f"standard error {report['stderr']!r}")
    left = [name for name in os.listdir(linger_temp) if not name.endswith(MARKER_SUFFIX)]
    check_equal(len(left), 1, "the directory in use is left")
    in_use = linger_temp / left[0]
    whole = ["a-first.txt", "app.exe", "held-by-child.txt", "sub", "sub/z-last.txt"]
    listing = lambda: sorted(str(p.relative_to(in_use)) for p in in_use.rglob("*"))
    # The copy runs detached: it may open its file only after the launcher ended.
    wait_for(lambda: (in_use / "held-by-child.txt").exists(), 5, "the copy's held file")
    check_equal(listing(), whole, "the directory in use")
    # A second launch sweeps while the copy still runs: it keeps the folder whole.
    quick = h.pack(h.app_folder("linger-sweeper"), h.work / "linger-sweeper.exe", ["--sleep=1500", "--exit=0"])
    report = h.run(quick, "linger-second", temp=linger_temp, list_temp=False)
    check_equal(report["exit_code"], 0, "exit status of the second launch")
    check(time.monotonic() < lived_until, "the copy ended before the second launch's sweep")
    check_equal(listing(), whole, "the directory in use, after a second launch")
    # Once the copy has ended, the next launch sweeps all of it.
    time.sleep(max(0.0, lived_until - time.monotonic()) + 1)
    report = h.run(quick, "linger-third", temp=linger_temp, list_temp=False)
    check_equal(report["exit_code"], 0, "exit status of the third launch")
    check(not in_use.exists() and not Path(str(in_use) + MARKER_SUFFIX).exists(),
          f"the unused leftover was not swept: {os.listdir(linger_temp)}")

    yield "only the standard handles reach the application"
    # The driver gives the launcher an inheritable event and names it in the
    # environment; an application that held the handle would signal it.
    folder = h.app_folder("handles")
    package = h.pack(folder, h.work / "handles.exe", ["--exit=4", "--stderr=to the error stream"])
    report = h.run(package, "handles")
    check_equal(report["exit_code"], 4, "exit status")
    output = app_output(report)
    check_equal(report["stderr"], "to the error stream", "standard error")
    check_equal(output["probe_event"], str(report["probe_event"]), "the event's value the application saw")
    check_equal(output["probe_event_set"], False, "the application could signal the launcher's event")
    check_equal(report["probe_event_signaled"], False, "the launcher's event was signalled")
    check_equal(report["dialogs"], [], "dialogs")
    check_clean_temp(report)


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
    many_package = package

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

    yield "how long the window of a whole extraction stays up"
    # Two runs side by side, as the closes below run; the shorter counts.
    lifetimes = []
    for name, report in run_side_by_side([(f"run {i}", lambda i=i: h.run(many_package, f"cancel-measure-{i}"))
                                          for i in range(2)], workers=2):
        if isinstance(report, Failure):
            raise Failure(f"{name}: {report}")
        check_equal(report["exit_code"], 7, "exit status")
        check(report["hidden_ms"] is not None, "the window was not seen hidden for the application")
        check_clean_temp(report)
        lifetimes.append(report["hidden_ms"] - report["first_window_ms"])
    lifetime = min(lifetimes)
    print(f"     the window was up for {' and '.join(map(str, lifetimes))} ms", flush=True)
    check(lifetime >= 500, f"the extraction is too quick ({lifetime} ms) for closes at random moments")

    closes = 20
    yield f"{closes} closes at random moments of the extraction"
    seed = int(os.environ.get("PELORUN_E2E_SEED") or random.randrange(1 << 32))
    print(f"     seed {seed} (PELORUN_E2E_SEED={seed} closes at the same points of the window's lifetime)",
          flush=True)
    generator = random.Random(seed)
    # A margin before the measured end, as the load on the machine varies. A
    # close that comes all the same after the window has been hidden for the
    # application is not looked at: the application runs.
    moments = [int(generator.random() * lifetime * 0.8) for _ in range(closes)]

    def job(index, moment):
        return lambda: h.run(many_package, f"cancel-random-{index:02}", close_after=moment)

    results = run_side_by_side([(f"close after {m} ms", job(i, m)) for i, m in enumerate(moments)], workers=2)
    problems = []
    for name, report in results:
        try:
            if isinstance(report, Failure):
                raise report
            # No close at all: the window was gone before the moment came.
            if report["hidden_ms"] is not None and (report["closed_ms"] is None
                                                    or report["hidden_ms"] <= report["closed_ms"]):
                print(f"     note: {name}: the close came after the extraction had ended", flush=True)
                check_equal(report["exit_code"], 7, "exit status")
                app_output(report)
                check_clean_temp(report)
                continue
            check_cancelled(report)
            print(f"     {name}: cancelled, the launcher ended after {report['exit_ms']} ms", flush=True)
        except Failure as failure:
            problems.append(f"{name}: {failure}")
    check(not problems, "\n  " + "\n  ".join(problems))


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


# ---------------------------------------------------------------- shipping


def group_shipping(h):
    """The user's own arguments passed on; the same package from either packer."""
    recorded = ["recorded one", "--exit=0"]
    # What Explorer, a file association or a shortcut may pass: paths with
    # spaces, quotes, empty strings, trailing backslashes, non-ASCII.
    own = ["C:\\Users\\me\\My Document.txt", "", "say \"hi\"", "C:\\dir\\", "C:\\my dir\\", "a\\\\\"b",
           "tab\there", "\u00fcnicode \u65e5\u672c", "trailing\\\\", ""]
    for side_file in (False, True):
        layout = "side file" if side_file else "embedded"
        yield f"forwarded arguments arrive unchanged after the recorded ones ({layout})"
        name = f"forward-{'side' if side_file else 'embedded'}"
        folder = h.app_folder(name)
        package = h.pack(folder, h.work / f"{name}.exe", recorded, side_file=side_file, forward_args=True)
        report = h.run(package, name, launcher_args=own)
        check_equal(report["exit_code"], 0, "exit status")
        output = app_output(report)
        check_equal(output["crt_args"], recorded + own, "arguments seen by the C runtime")
        check_equal(output["shell_args"], recorded + own, "arguments seen by CommandLineToArgvW")
        check_equal(report["dialogs"], [], "dialogs")
        check_clean_temp(report)

    yield "the same folder gives the same bytes from pelorun and pelorun.exe"
    check(h.options.packer and Path(h.options.packer).is_file() and h.options.packer_exe and
          Path(h.options.packer_exe).is_file(), "this scenario needs both the native packer and pelorun.exe")
    folder = h.app_folder("same-bytes", [
        ("bin/tool.sh", b"#!/bin/sh\necho tool\n"),
        ("data/locked.txt", b"read only\n"),
        ("data/nested/deeper/noise.bin", random.Random(5).randbytes(200000)),
        ("gr\u00fcn \u65e5\u672c.txt", b"non-ASCII name\n"),
    ])
    (folder / "empty folder").mkdir()
    os.chmod(folder / "bin" / "tool.sh", 0o755)  # an execute bit Windows does not have
    os.chmod(folder / "data" / "locked.txt", 0o444)
    os.chmod(folder / "data" / "nested", 0o700)
    for side_file in (False, True):
        layout = ["--side-file"] if side_file else []
        suffix = "side" if side_file else "embedded"
        linux_output = h.work / f"same-linux-{suffix}.exe"
        windows_output = h.work / f"same-windows-{suffix}.exe"
        common = ["--exec", "app.exe", "--title", "Same bytes"] + layout
        packed = subprocess.run([h.options.packer, "pack", str(folder), "-o", str(linux_output),
                                 "--launcher", h.options.launcher] + common + ["--", "an argument"],
                                capture_output=True)
        check_equal(packed.returncode, 0, f"status of pelorun ({packed.stderr!r})")
        status, _, stderr = run_wine([str(WINE_RUN), h.options.packer_exe, "pack", windows_path(folder),
                                      "-o", windows_path(windows_output), "--launcher",
                                      windows_path(h.options.launcher)] + common + ["--", "an argument"], 300)
        check_equal(status, 0, f"status of pelorun.exe ({stderr!r})")
        outputs = [(linux_output, windows_output)]
        if side_file:
            outputs.append((linux_output.with_suffix(".data"), windows_output.with_suffix(".data")))
        for linux, windows in outputs:
            a, b = linux.read_bytes(), windows.read_bytes()
            if a != b:
                first = next((i for i, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))
                raise Failure(f"{linux.name} and {windows.name} differ: {len(a)} and {len(b)} bytes, "
                              f"first at byte {first}")
    os.chmod(folder / "data" / "nested", 0o755)


# ------------------------------------------------------------------- batch

# A batch file that writes %* and %1 to %9, one line each, and ends with
# status 5. It sets PATH to a value of its own first: Wine's cmd expands %
# pairs once more inside a parameter it substitutes (Windows' does not), and
# that second pass then shows the batch file's value, never the one of the
# environment the launcher's command line would have expanded.
BATCH_OWN_PATH = "the batch file's own PATH"
BATCH_ECHO = "\r\n".join(["@echo off", f'set "PATH={BATCH_OWN_PATH}"', "echo.*[%*]"] +
                          [f"echo.{n}[%{n}]" for n in range(1, 10)] + ["exit /b 5", ""]).encode()

# What cmd.exe must hand on unchanged: its syntax, a command that would write
# a marker file if cmd.exe acted on it (bare, as the old quoting left an
# argument without blanks), a variable, delayed expansion, trailing
# backslashes bare and quoted, an empty argument.
BATCH_RECORDED = ["x|echo pwned>pwned-pipe"]
BATCH_FORWARDED = ["a&b", "&echo>pwned-bare", "%PATH%", "^", "!x!", "C:\\dir\\", "C:\\my dir\\", ""]

# What it cannot be given unchanged: the whole start is refused.
BATCH_REFUSED = [("a quote", 'x" & calc & "', "cmd.exe has no escape for a double quote"),
                 ("a quote around a command", 'x" & echo pwned>pwned-quote & "',
                  "cmd.exe has no escape for a double quote"),
                 ("a line break", "line\necho pwned>pwned-line", "cmd.exe ends the command at a line break")]


def quoted_text(text):
    """A text as the launcher's messages quote it (ASCII only here)."""
    out = ""
    for c in text:
        if c in '\\"':
            out += "\\" + c
        elif c in "\t\r\n\0":
            out += {"\t": "\\t", "\r": "\\r", "\n": "\\n", "\0": "\\0"}[c]
        elif ord(c) < 0x20 or ord(c) == 0x7F:
            out += f"\\u{{{ord(c):x}}}"
        else:
            out += c
    return '"' + out + '"'


def batch_parameter(word):
    """%~n of a parameter %n: one pair of surrounding quotes removed."""
    return word[1:-1] if len(word) >= 2 and word[0] == word[-1] == '"' else word


def check_batch_parameter(word, expected, what):
    seen = batch_parameter(word)
    if expected == "%PATH%" and seen == BATCH_OWN_PATH:
        print(f"     note: {what} shows the batch file's own PATH: cmd.exe expanded it again inside the batch file",
              flush=True)
        return
    check_equal(seen, expected, what)


def check_no_marker(h):
    check_equal(sorted(p.name for p in h.work.rglob("pwned*")), [], "marker files of commands cmd.exe ran")


def group_batch(h):
    """A batch file gets each argument unchanged through cmd.exe, or is not started at all."""
    folder = h.app_folder("batch", [("run.bat", BATCH_ECHO)])
    package = h.pack(folder, h.work / "batch.exe", BATCH_RECORDED, exec_name="run.bat", forward_args=True)

    yield "recorded and forwarded arguments arrive unchanged, and nothing else runs"
    report = h.run(package, "batch", launcher_args=BATCH_FORWARDED)
    check_equal(report["dialogs"], [], "dialogs")
    check_equal(report["exit_code"], 5, "exit status")
    expected = BATCH_RECORDED + BATCH_FORWARDED
    lines = dict(re.fullmatch(r"([*1-9])\[(.*)\]", line).groups() for line in report["stdout"].splitlines()
                 if re.fullmatch(r"([*1-9])\[(.*)\]", line))
    check_equal(sorted(lines), sorted("*123456789"), f"lines of the batch file ({report['stdout']!r})")
    for n in range(1, 10):
        check_batch_parameter(lines[str(n)], expected[n - 1], f"%{n}")
    words = re.findall(r'"[^"]*"|[^ \t]+', lines["*"])
    check_equal(len(words), len(expected), f"parameters in %* ({lines['*']!r})")
    for n, (word, argument) in enumerate(zip(words, expected), 1):
        check_batch_parameter(word, argument, f"parameter {n} in %*")
    check_no_marker(h)
    check_clean_temp(report)

    for index, (name, argument, reason) in enumerate(BATCH_REFUSED):
        yield f"a forwarded argument with {name} is refused"
        report = h.run(package, f"batch-refused-{index}", launcher_args=["fine", argument])
        check_single_dialog(report, re.escape(f"Failed to execute application: Argument {quoted_text(argument)} "
                                              f"cannot be passed to a batch file unchanged: {reason}"))
        check_equal(report["exit_code"], 1, "exit status")
        check_equal(report["stdout"], "", "output of the batch file (it must not run)")
        check_no_marker(h)
        check_clean_temp(report)

    yield "a recorded argument with a quote is refused"
    # By hand: the packer refuses it.
    argument = 'x" & echo pwned>pwned-recorded & "'
    recorded = h.assemble(h.work / "batch-recorded.exe", [("run.bat", BATCH_ECHO)], args=[argument],
                          exec_name="run.bat")
    report = h.run(recorded, "batch-recorded")
    check_single_dialog(report, re.escape(f"Failed to execute application: Argument {quoted_text(argument)} "
                                          "cannot be passed to a batch file unchanged: cmd.exe has no escape for a "
                                          "double quote"))
    check_equal(report["exit_code"], 1, "exit status")
    check_equal(report["stdout"], "", "output of the batch file (it must not run)")
    check_no_marker(h)


# ------------------------------------------------------------ faults, load

# What "Failed to read payload: " may be followed by: the package reader's
# own messages, a metadata parse error (with its position) or a system error.
READ_CAUSES = [
    r"File is empty",
    r"File too small to be a valid package \((?P<size>\d+) bytes\)",
    r"Invalid flag byte: expected 0 for embedded data, got \d+",
    r"Invalid data section size: \d+ \(file size: (?P<size>\d+), min: 10, max: (?P<max>\d+)\)",
    r"Invalid data section: data_start \(\d+\) > data_end \(\d+\)",
    r"Data size too large: \d+ bytes",
    r"failed to fill whole buffer",
    r"Data file not found: .+",
    r".+ at line \d+ column \d+",
    r".+ \(os error \d+\)",
]

# The archive reader's texts that may surface after "Extraction error: ".
TAR_CAUSES = [
    r"failed to read entire block", r"archive header checksum mismatch", r".+ when getting (size|cksum) for .*",
    r"size overflow", r"unexpected EOF during skip", r"two long name entries describing the same member",
    r"two pax extensions entries describing the same member",
    r"members found describing a future member but no future member found",
]


@functools.cache
def zstd_error_names():
    """Every text the zstd library gives for an error code."""
    try:
        library = ctypes.CDLL(ctypes.util.find_library("zstd") or "libzstd.so.1")
        library.ZSTD_getErrorString.restype = ctypes.c_char_p
        names = {library.ZSTD_getErrorString(code).decode() for code in range(200)}
        return sorted(names - {"No error detected", "Unspecified error code"})
    except (OSError, AttributeError):
        return ["Unknown frame descriptor", "Data corruption detected", "Restored data doesn't match checksum",
                "Frame requires too much memory for decoding", "Unsupported frame parameter", "Src size is incorrect",
                "Corrupted block detected", "Error (generic)"]


def extraction_directory_pattern(temp):
    """The extraction directory in TEMP, as the launcher names it in its texts."""
    return re.escape(windows_path(temp)) + r"\\\.tmp[A-Za-z0-9]{6}"


class EmbeddedPackage:
    """The parts of an embedded package file, found from its trailer."""

    def __init__(self, data):
        self.data = data
        self.size = len(data)
        check_equal(data[-1], 0, "layout flag of the packed file")
        section = struct.unpack_from("<Q", data, self.size - 9)[0]
        self.start = self.size - 9 - section  # the metadata length; the launcher image ends here
        self.metadata_length = struct.unpack_from("<Q", data, self.start)[0]
        self.metadata = self.start + 8
        self.payload = self.metadata + self.metadata_length
        self.payload_end = self.size - 9

    def frame_header_size(self):
        """The size of the payload's first zstd frame header (magic number included)."""
        descriptor = self.data[self.payload + 4]
        single_segment = descriptor >> 5 & 1
        content_size = [single_segment, 2, 4, 8][descriptor >> 6]
        return 4 + 1 + (0 if single_segment else 1) + [0, 1, 2, 4][descriptor & 3] + content_size

    def with_payload(self, payload):
        """The same package with another payload and a trailer to match."""
        metadata = self.data[self.metadata:self.payload]
        section = struct.pack("<Q", len(metadata)) + metadata + payload
        return self.data[:self.start] + section + struct.pack("<Q", len(section)) + b"\x00"


def check_fault_outcome(report, temp, app_status, size):
    """Sorts the run of a damaged package into "read", "extract" or "app"
    (the application ran), checking what each of them must look like."""
    status = report["exit_code"]
    check(status in (1, app_status), f"exit status {status:#x} is neither 1 nor the application's {app_status}")
    check_clean_temp(report)
    if not report["dialogs"] and status == app_status:
        output = app_output(report)
        check(re.fullmatch(extraction_directory_pattern(temp) + r"\\app\.exe", output["program"], re.IGNORECASE),
              f"the application ran from {output['program']!r}")
        check_equal(report["stderr"], "", "standard error")
        return "app", f"the application ran (status {status})"
    check_equal(status, 1, "exit status after a dialog")
    dialog = check_single_dialog(report, r"(Failed to read payload|Extraction error): .+")
    text = dialog["text"]
    if text.startswith("Failed to read payload: "):
        cause = text[len("Failed to read payload: "):]
        matches = [m for m in (re.fullmatch(p, cause, re.DOTALL) for p in READ_CAUSES) if m]
        check(matches, f"unknown read failure {cause!r}")
        numbers = matches[0].groupdict()
        if numbers.get("size"):
            check_equal(int(numbers["size"]), size, "file size in the message")
        if numbers.get("max"):
            check_equal(int(numbers["max"]), size - 9, "largest section size in the message")
        check_equal(report["stderr"], f"Error: {cause}\n", "standard error")
        check_equal(progress_windows(report), [], "progress windows")
        return "read", text
    cause = text[len("Extraction error: "):]
    unpack = r"failed to unpack `" + extraction_directory_pattern(temp) + r"\\app\.exe`"
    known = [unpack, "incomplete frame"] + TAR_CAUSES + [re.escape(name) for name in zstd_error_names()]
    check(any(re.fullmatch(p, cause) for p in known), f"unknown extraction failure {cause!r}")
    check_equal(report["stderr"], "", "standard error")
    return "extract", text


def run_side_by_side(jobs, workers):
    """Runs (name, function) pairs on `workers` threads; returns
    [(name, result or Failure)] in the order given."""

    def attempt(function):
        try:
            return function()
        except Failure as failure:
            return failure

    with ThreadPoolExecutor(max_workers=workers) as pool:
        futures = [(name, pool.submit(attempt, function)) for name, function in jobs]
        return [(name, future.result()) for name, future in futures]


FAULT_STATUS = 5


def damaged_package_rows(package):
    """(name, package bytes, allowed outcomes, exact dialog text or None) for
    every cut and flip; offsets are picked from the package's own structure."""
    p = EmbeddedPackage(package)
    payload = package[p.payload:p.payload_end]
    length = len(payload)
    header = p.frame_header_size()
    rows = []
    # The file cut short, so the trailer is gone or incomplete: the package
    # cannot even be read. (A cut inside the launcher image leaves no program
    # that the system would start.)
    for name, offset in [("just past the launcher image", p.start + 1),
                         ("inside the metadata length", p.start + 5),
                         ("inside the metadata", p.metadata + p.metadata_length // 2),
                         ("right after the metadata", p.payload),
                         ("inside the zstd frame header", p.payload + 3),
                         ("a third into the payload", p.payload + length // 3),
                         ("two thirds into the payload", p.payload + 2 * length // 3),
                         ("one byte before the trailer", p.payload_end - 1),
                         ("the whole trailer", p.payload_end),
                         ("all but one byte of the trailer", p.payload_end + 1),
                         ("half the trailer", p.payload_end + 4),
                         ("the trailer without its flag", p.size - 1)]:
        rows.append((f"file cut: {name} (at {offset})", package[:offset], {"read"}, None))
    # The payload cut short behind a trailer that fits: the package reads,
    # the extraction fails where the data ends, at the latest at the end of
    # the frame that holds the archive's end (whose checksum is checked).
    incomplete = "Extraction error: incomplete frame"
    for name, cut, allowed, text in [
            ("empty payload", 0, {"extract"}, incomplete),
            ("inside the magic number", 2, {"extract"}, incomplete),
            ("after the frame header", header, {"extract"}, incomplete),
            ("inside the first block", header + 3 + 200, {"extract"}, incomplete),
            ("a quarter", length // 4, {"extract"}, None),
            ("half", length // 2, {"extract"}, None),
            ("three quarters", 3 * length // 4, {"extract"}, None),
            ("64 bytes short", length - 64, {"extract"}, None),
            ("without the checksum", length - 4, {"extract"}, incomplete),
            ("one byte short", length - 1, {"extract"}, incomplete)]:
        rows.append((f"payload cut: {name} (at {cut} of {length})", p.with_payload(payload[:cut]), allowed, text))
    # Single header bytes flipped.
    section = p.size - 9 - p.start
    exec_key = p.metadata + package[p.metadata:p.payload].index(b'"exec"') + 1
    for name, offset, mask, allowed, text in [
            ("layout flag 0 to 1 (side file)", p.size - 1, 0x01, {"read"}, None),
            ("layout flag 0 to 255", p.size - 1, 0xFF, {"read"},
             "Failed to read payload: Invalid flag byte: expected 0 for embedded data, got 255"),
            ("section length, lowest bit", p.size - 9, 0x01, {"read"}, None),
            ("section length, top bit", p.size - 2, 0x80, {"read"},
             f"Failed to read payload: Invalid data section size: {section ^ (0x80 << 56)} "
             f"(file size: {p.size}, min: 10, max: {p.size - 9})"),
            ("metadata length, lowest bit", p.start, 0x01, {"read"}, None),
            ("metadata length, top bit", p.start + 7, 0x80, {"read"}, "Failed to read payload: failed to fill whole buffer"),
            ("metadata's opening brace", p.metadata, 0x01, {"read"}, None),
            ("a letter of the exec field's name", exec_key, 0x20, {"read"}, None),
            ("zstd magic number", p.payload, 0x01, {"extract"}, "Extraction error: Unknown frame descriptor"),
            ("zstd frame header descriptor", p.payload + 4, 0x80, {"extract", "app"}, None),
            ("byte after the frame header descriptor", p.payload + 5, 0x40, {"extract", "app"}, None),
            ("first block's type", p.payload + header, 0x06, {"extract"}, None)]:
        damaged = bytearray(package)
        damaged[offset] ^= mask
        rows.append((f"flip: {name} (byte {offset} ^ {mask:#04x})", bytes(damaged), allowed, text))
    return rows


def group_faults(h):
    """Damaged packages, a full and a read-only TEMP, and a planted system DLL."""
    yield "cut and flipped packages"
    folder = h.app_folder("faults")
    package = h.pack(folder, h.work / "faults.exe", [f"--exit={FAULT_STATUS}"]).read_bytes()
    rows = damaged_package_rows(package)

    def job(index, data):
        def run():
            path = h.work / f"damaged-{index:02}.exe"
            path.write_bytes(data)
            # Far below the usual timeout: a damaged package must never hang.
            report = h.run(path, f"damaged-{index:02}", timeout_ms=30000)
            return report, check_fault_outcome(report, h.work / f"damaged-{index:02}.temp", FAULT_STATUS, len(data))
        return run

    results = run_side_by_side([(name, job(i, data)) for i, (name, data, _, _) in enumerate(rows)], workers=3)
    problems, counts = [], {}
    for (name, _, allowed, text), (_, result) in zip(rows, results):
        if isinstance(result, Failure):
            problems.append(f"{name}: {result}")
            continue
        report, (outcome, shown) = result
        counts[outcome] = counts.get(outcome, 0) + 1
        print(f"     {name}: {shown}", flush=True)
        if outcome not in allowed:
            problems.append(f"{name}: {outcome} ({shown!r}), expected {' or '.join(sorted(allowed))}")
        elif text is not None and shown != text:
            problems.append(f"{name}: dialog {shown!r}, expected {text!r}")
    print(f"     {len(rows)} runs: " + ", ".join(f"{n} {k}" for k, n in sorted(counts.items())), flush=True)
    check(not problems, "\n  " + "\n  ".join(problems))

    yield "full disk while unpacking"
    # 2 MiB of TEMP hold the application but not the 6 MiB (incompressible)
    # file after it: writing that file fails.
    big = h.app_folder("full-disk", [("big.bin", os.urandom(6 << 20))])
    package = h.pack(big, h.work / "full-disk.exe", ["--exit=0"])
    temp = h.work / "full-disk.temp"
    with small_file_system(temp, "size=2m") as mounted:
        if mounted:
            report = h.run(package, "full-disk", temp=temp)
            dialog = check_single_dialog(
                report, r"Extraction error: failed to unpack `" + extraction_directory_pattern(temp) + r"\\big\.bin`")
            print(f"     dialog: {dialog['text']}", flush=True)
            check_equal(report["exit_code"], 1, "exit status")
            check_equal(report["stderr"], "", "standard error")
            check_equal(report["stdout"], "", "application output (it must not run)")
            check_clean_temp(report)
            check_equal(os.listdir(temp), [], "left on the full file system")

    yield "TEMP is read-only"
    temp = h.work / "read-only.temp"
    with small_file_system(temp, "ro,size=1m") as mounted:
        if mounted:
            report = h.run(package, "read-only", temp=temp)
            quoted = re.escape(windows_path(temp).replace("\\", "\\\\"))
            dialog = check_single_dialog(
                report, r"Failed to create temp dir: .+ \(os error \d+\) at path \"" + quoted +
                r"\\\\\.tmp[A-Za-z0-9]{6}\"")
            print(f"     dialog: {dialog['text']}", flush=True)
            check_equal(report["exit_code"], 1, "exit status")
            check_equal(report["stderr"], "", "standard error")
            check_equal(report["stdout"], "", "application output (it must not run)")

    yield "a planted bcryptprimitives.dll beside the package"
    check_planted_dll(h)


class small_file_system:
    """A tmpfs mounted on `path` for the time of a `with`; gives False (and
    says so) where mounting is not allowed."""

    def __init__(self, path, options):
        self.path, self.options, self.mounted = path, options, False

    def __enter__(self):
        self.path.mkdir()
        result = subprocess.run(["mount", "-t", "tmpfs", "-o", self.options, "tmpfs", str(self.path)],
                                capture_output=True)
        if result.returncode != 0:
            print(f"     skipped: cannot mount a small file system ({result.stderr.decode(errors='replace').strip()})",
                  flush=True)
            return False
        self.mounted = True
        return True

    def __exit__(self, *_):
        if self.mounted and subprocess.run(["umount", str(self.path)], capture_output=True).returncode != 0:
            # Still busy (a Wine process lingering): detach it all the same.
            subprocess.run(["umount", "-l", str(self.path)], capture_output=True)
        return False


def check_planted_dll(h):
    """Our bcryptprimitives.dll beside the package, which records every
    process that loads it. A program that loads the library by its bare name
    must pick it up (else the scenario proves nothing); the launcher's own
    lookup of ProcessPrng, and a whole launcher run, must not."""
    for option in ("planted_dll", "unsafe_loader", "random_probe"):
        check(getattr(h.options, option), f"--{option.replace('_', '-')} is needed for this scenario")
    folder = h.work / "planted"
    folder.mkdir()
    for source in (h.options.planted_dll, h.options.unsafe_loader, h.options.random_probe):
        shutil.copy(source, folder)
    marker = folder / "planted-dll-loaded.txt"
    app = h.app_folder("planted-app")
    package = h.pack(app, folder / "setup.exe", ["--exit=4"])
    # Where Wine has a builtin of that name it might prefer it; a native
    # DLL first is the order under which planting is possible at all.
    env = dict(os.environ)
    env["WINEDLLOVERRIDES"] = env.get("WINEDLLOVERRIDES", "mscoree,mshtml=") + ";bcryptprimitives=n,b"

    def run_beside(program):
        status, stdout, _ = run_wine([str(WINE_RUN), str(folder / Path(program).name)], 120, env)
        return status, stdout.decode(errors="replace").strip()

    status, loaded = run_beside(h.options.unsafe_loader)
    loaders = marker.read_text().splitlines() if marker.exists() else []
    if status != 0 or not loaders:
        print(f"     note: Wine did not load the planted DLL even by its bare name (control: status {status}, "
              f"{loaded!r}); this system cannot show DLL planting, so the scenario proves nothing here", flush=True)
        return
    print(f"     control: LoadLibraryW loaded {loaded}", flush=True)
    check(loaded.lower().endswith("\\planted\\bcryptprimitives.dll"), f"the control loaded {loaded!r}")
    check_equal([Path(line.replace("\\", "/")).name for line in loaders], ["unsafe_loader.exe"], "marker of the control")
    marker.unlink()

    status, value = run_beside(h.options.random_probe)
    check_equal(status, 0, "status of the launcher's random-source lookup")
    check(re.fullmatch(r"[0-9a-f]{16}", value) is not None, f"random value {value!r}")
    check_not_loaded(marker, "the launcher's lookup of ProcessPrng")

    report = h.run(package, "planted", env=env)
    check_equal(report["exit_code"], 4, "exit status")
    check_equal(report["dialogs"], [], "dialogs")
    app_output(report)
    check_clean_temp(report)
    check_not_loaded(marker, "the launcher")


def check_not_loaded(marker, who):
    if marker.exists():
        raise Failure(f"{who} loaded the planted DLL (loaded by: {marker.read_text().split()})")


def group_load(h):
    """Many launchers of one package at once, sharing one TEMP."""
    count = 16
    yield f"{count} launchers at once in one TEMP"
    folder = h.app_folder("load")
    package = h.pack(folder, h.work / "load.exe", ["--exit=9"])
    temp = h.work / "shared.temp"
    temp.mkdir()

    def job(index):
        # A slower look at the windows: 16 drivers share two processors. No
        # driver lists TEMP: that would hold the other launchers' directories
        # open while they remove them.
        return lambda: h.run(package, f"load-{index:02}", temp=temp, timeout_ms=150000, poll_ms=50, list_temp=False)

    started = time.monotonic()
    results = run_side_by_side([(f"launcher {i}", job(i)) for i in range(count)], workers=count)
    print(f"     all {count} ended after {time.monotonic() - started:.1f} s", flush=True)
    problems, directories = [], []
    for name, report in results:
        if isinstance(report, Failure):
            problems.append(f"{name}: {report}")
            continue
        try:
            check_equal(report["exit_code"], 9, "exit status")
            check_equal(report["dialogs"], [], "dialogs")
            check_equal(report["stderr"], "", "standard error")
            program = app_output(report)["program"]
            check(re.fullmatch(extraction_directory_pattern(temp) + r"\\app\.exe", program, re.IGNORECASE),
                  f"the application ran from {program!r}")
            directories.append(program.lower().rsplit("\\", 1)[0])
        except Failure as failure:
            problems.append(f"{name}: {failure}")
    check(not problems, "\n  " + "\n  ".join(problems))
    check_equal(len(set(directories)), count, "distinct extraction directories")
    # Only now, with every launcher gone, must it be empty.
    check_equal(sorted(os.listdir(temp)), [], "left in the shared TEMP")


# ------------------------------------------------------------ survive

MARKER_SUFFIX = ".pelorun-lock"
MARKER_CONTENT = b"pelorun extraction directory\n"
LOCAL_SYSTEM = "S-1-5-18"


def leftovers(temp):
    """The launcher's directories in `temp` (names of .tmpXXXXXX directories)."""
    return sorted(name for name in os.listdir(temp)
                  if re.fullmatch(r"\.tmp[A-Za-z0-9]{6}", name) and (temp / name).is_dir())


def wait_for(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while not condition():
        check(time.monotonic() < deadline, f"{what} did not happen within {seconds} s")
        time.sleep(0.2)


def median(values):
    ordered = sorted(values)
    return ordered[len(ordered) // 2]


def group_survive(h):
    """A private extraction folder, messages answered while the application
    runs, clean-up at the session's end, and leftovers of killed launchers
    swept by the next launch (only they)."""
    yield "the application finds its folder private"
    folder = h.app_folder("private")
    package = h.pack(folder, h.work / "private.exe", ["--report-folder-dacl", "--exit=0"])
    report = h.run(package, "private")
    check_equal(report["exit_code"], 0, "exit status")
    dacl = app_output(report)["folder_dacl"]
    print(f"     user {dacl['user']}, entries {dacl['entries']}", flush=True)
    check_equal(dacl["error"], 0, "error reading the DACL")
    check(dacl["entries"] is not None, "the folder has a NULL DACL: everyone may do anything")
    sids = {entry["sid"] for entry in dacl["entries"]}
    check(dacl["user"] in sids, "no entry for the user")
    check(sids <= {dacl["user"], LOCAL_SYSTEM}, f"entries for others: {sorted(sids - {dacl['user'], LOCAL_SYSTEM})}")
    check_clean_temp(report)

    yield "the hidden window answers messages while the application runs"
    package = h.pack(folder, h.work / "probe.exe", ["--probe-launcher-window", "--exit=0"])
    report = h.run(package, "probe")
    check_equal(report["exit_code"], 0, "exit status")
    window = app_output(report)["launcher_window"]
    print(f"     {window}", flush=True)
    check(window["found"], "the application found no progress window of its launcher")
    check(window["answered"], f"the window did not answer within 5 s ({window['window_ms']} ms)")
    check(window["broadcast_ms"] < 3000, f"a broadcast waited the whole timeout ({window['broadcast_ms']} ms)")
    check_clean_temp(report)

    yield "at the session's end the folder goes before the launcher is ended"
    # The application ends (after 2.5 s) within the launcher's grace period;
    # the driver ends the launcher as soon as WM_ENDSESSION returns, as the
    # system does, unless the launcher has ended first.
    package = h.pack(folder, h.work / "session.exe", ["--sleep=2500", "--exit=0"])
    report = h.run(package, "session-end", end_session_after=300)
    print(f"     WM_ENDSESSION took {report['end_session_ms']} ms", flush=True)
    check_equal(report["query_end_session"], 1, "answer to WM_QUERYENDSESSION")
    check(report["end_session_ms"] >= 1000, "WM_ENDSESSION returned before the application had ended")
    check_equal(report["temp_left_at_end_session"], [], "left in TEMP when WM_ENDSESSION returned")
    check(report["exit_code"] in (0, 0xE5), f"exit status {report['exit_code']:#x}")
    check_equal(report["stderr"], "", "standard error")
    check_clean_temp(report)

    temp = h.work / "survive-shared.temp"
    temp.mkdir()
    # Named like ours, but not ours: no marker; a marker but the folder made
    # by someone else (here: with the ordinary, inherited permissions).
    (temp / ".tmpABCDEF").mkdir()
    (temp / ".tmpABCDEF" / "keep.txt").write_text("foreign")
    (temp / ".tmpGHIJKL").mkdir()
    (temp / ".tmpGHIJKL" / "keep.txt").write_text("foreign")
    (temp / (".tmpGHIJKL" + MARKER_SUFFIX)).write_bytes(MARKER_CONTENT)
    foreign = [".tmpABCDEF", ".tmpGHIJKL"]
    sleeper = h.pack(folder, h.work / "sleeper.exe", ["--sleep=1500", "--exit=0"])

    yield "a killed launcher leaves its folder and marker"
    killed = []
    for index in range(2):
        before = set(leftovers(temp))
        report = h.run(sleeper, f"killed-{index}", temp=temp, kill_after=200, list_temp=False)
        check(report["killed"], "the driver did not kill the launcher")
        left = sorted(set(leftovers(temp)) - before)
        check_equal(len(left), 1, "folders left by the killed launcher")
        check((temp / (left[0] + MARKER_SUFFIX)).is_file(), "the killed launcher left no marker")
        killed += left
    time.sleep(2)  # the applications end on their own
    # The second leftover becomes a link to its own (private) contents.
    target = temp / "moved-leftover"
    (temp / killed[1]).rename(target)
    (temp / killed[1]).symlink_to(target.name, target_is_directory=True)
    target_files = sorted(os.listdir(target))

    yield "the next launch sweeps the leftover, nothing else"
    report = h.run(sleeper, "sweeper", temp=temp)
    check_equal(report["exit_code"], 0, "exit status")
    check_equal(report["stderr"], "", "standard error")
    left = set(os.listdir(temp))
    check(killed[0] not in left and killed[0] + MARKER_SUFFIX not in left,
          f"the killed launcher's folder was not removed: {sorted(left)}")
    for name in foreign:
        check_equal((temp / name / "keep.txt").read_text(), "foreign", f"{name}/keep.txt")
    check((temp / (".tmpGHIJKL" + MARKER_SUFFIX)).is_file(), "a marker beside a foreign folder was removed")
    check((temp / killed[1]).is_symlink(), "the link named like a leftover was removed")
    check_equal(sorted(os.listdir(target)), target_files, "what the link points to")

    yield "a running launcher's folder is kept"
    # The first launcher runs its application for a while; a second one
    # sweeps meanwhile.
    (temp / killed[1]).unlink()
    shutil.rmtree(target)
    long_runner = h.pack(folder, h.work / "long-runner.exe", ["--sleep=8000", "--exit=3"])
    with ThreadPoolExecutor(max_workers=1) as pool:
        first = pool.submit(lambda: h.run(long_runner, "running", temp=temp, list_temp=False))
        wait_for(lambda: any((temp / name / "app.exe").is_file() for name in leftovers(temp) if name not in foreign),
                 60, "the first launcher's application start")
        running = [name for name in leftovers(temp) if name not in foreign]
        before = {name: sorted(os.listdir(temp / name)) for name in running}
        second = h.run(sleeper, "second", temp=temp, list_temp=False)
        check_equal(second["exit_code"], 0, "exit status of the second launcher")
        for name in running:
            check_equal(sorted(os.listdir(temp / name)) if (temp / name).is_dir() else None, before[name],
                        f"the running launcher's folder {name}")
        check_equal(first.result()["exit_code"], 3, "exit status of the first launcher")
    check_equal(sorted(os.listdir(temp)), sorted(foreign + [".tmpGHIJKL" + MARKER_SUFFIX]), "left in TEMP")

    yield "start-up with 10,000 unrelated entries in TEMP"
    crowded = h.work / "crowded.temp"
    crowded.mkdir()
    for index in range(10000):
        (crowded / f"unrelated-{index:05}.tmp").write_bytes(b"")
    quick = h.pack(folder, h.work / "quick.exe", ["--exit=0"])
    times = {"empty": [], "crowded": []}
    for run in range(3):
        for name in times:
            report = h.run(quick, f"startup-{name}-{run}", temp=crowded if name == "crowded" else None,
                           list_temp=name != "crowded")
            check_equal(report["exit_code"], 0, "exit status")
            times[name].append(report["first_window_ms"])
    print(f"     first window after (ms, median of 3): empty TEMP {median(times['empty'])} {times['empty']}, "
          f"10,000 entries {median(times['crowded'])} {times['crowded']}", flush=True)
    check(median(times["crowded"]) <= 2 * median(times["empty"]) + 1000, "the crowded TEMP delays the window")
    check_equal(len(os.listdir(crowded)), 10000, "entries in the crowded TEMP")


def group_identity(h):
    """The application's own icon and names, as Windows' calls and wrestool read them."""
    sys.path.insert(0, str(ROOT / "tests" / "pe"))
    import identity_readback as readback

    def probe(path):
        status, stdout, stderr = run_wine([str(WINE_RUN), h.options.identity_probe, windows_path(path)], 120)
        check_equal(status, 0, f"the identity probe's status ({stderr.decode(errors='replace')})")
        return json.loads(stdout.decode("utf-8").strip().splitlines()[-1])

    yield "the launcher itself shows Pelorun"
    plain = probe(h.options.launcher)
    check_equal(plain["strings"]["ProductName"], "Pelorun", "the launcher's product name")
    check_equal(plain["strings"]["OriginalFilename"], "pelorun-launcher.exe", "the launcher's file name")

    check(h.packer, "the identity options need the packer")
    ico = readback.icon_file()
    (h.work / "app.ico").write_bytes(ico)
    folder = h.app_folder("identity")
    # The test icon's pixels: BGRA C0 60 20 in its bitmaps, RGBA 20 80 E0 in its PNG.
    expected_icons = {"16": {"width": 16, "height": 16, "centre": "2060c0"},
                      "32": {"width": 32, "height": 32, "centre": "2060c0"},
                      "256": {"width": 256, "height": 256, "centre": "2080e0"}}
    for layout in ("embedded", "side-file"):
        yield f"{layout}: Windows reads the application's names, versions and icon"
        (h.work / layout).mkdir()
        package = h.pack(folder, h.work / layout / "frob.exe", ["--exit=6"], side_file=layout == "side-file",
                         options=["--icon", str(h.work / "app.ico"), *readback.IDENTITY_OPTIONS])
        seen = probe(package)
        check_equal(seen["strings"], readback.EXPECTED_STRINGS, "GetFileVersionInfoW's strings")
        fixed = readback.EXPECTED_FIXED
        check_equal(seen["fixed"], [fixed[0] << 16 | fixed[1], fixed[2] << 16 | fixed[3],
                                    fixed[4] << 16 | fixed[5], fixed[6] << 16 | fixed[7]], "the fixed versions")
        check_equal(seen["translation"], [0x0409, 0x04B0], "the translation")
        check_equal(seen["icons"], expected_icons, "LoadImageW's icons of group 1")

        yield f"{layout}: wrestool reads the same"
        try:
            readback.check_packed_identity(package, ico)
        except readback.Failure as failure:
            raise Failure(str(failure)) from None

        yield f"{layout}: the package runs"
        report = h.run(package, f"identity-{layout}")
        check_equal(report["exit_code"], 6, "exit status")
        check_equal(report["stderr"], "", "standard error")
        check_clean_temp(report)


# ----------------------------------------------------------------- signing


def make_code_signing_certificate(folder):
    """A self-signed certificate for code signing, and its key."""
    cert, key = folder / "cert.pem", folder / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out", str(cert),
                    "-days", "2", "-subj", "/CN=Pelorun Test Signer",
                    "-addext", "keyUsage=critical,digitalSignature", "-addext", "extendedKeyUsage=codeSigning"],
                   check=True, capture_output=True)
    return cert, key


def osslsigncode(*args):
    done = subprocess.run(["osslsigncode", *map(str, args)], capture_output=True)
    return done.returncode, (done.stdout + done.stderr).decode(errors="replace")


def sign_package(package, signed, cert, key):
    """Signs `package` into `signed`, with its data file (if any) beside it."""
    status, output = osslsigncode("sign", "-certs", cert, "-key", key, "-h", "sha256", "-in", package, "-out", signed)
    check(status == 0, f"osslsigncode sign failed: {output}")
    if package.with_suffix(".data").exists():
        shutil.copy(package.with_suffix(".data"), signed.with_suffix(".data"))


def certificate_table(exe_bytes):
    """(offset, size) of the security directory of a PE32+ image."""
    nt = struct.unpack_from("<I", exe_bytes, 0x3C)[0]
    return struct.unpack_from("<II", exe_bytes, nt + 24 + 112 + 4 * 8)


def inspect_json(h, package):
    done = subprocess.run(h.packer + ["inspect", "--json", str(package)], capture_output=True)
    check_equal(done.returncode, 0, f"inspect status ({done.stderr.decode(errors='replace')})")
    return json.loads(done.stdout)


def group_signing(h):
    """Packages signed after packing: they verify, run, and keep their data file honest."""
    check(h.packer is not None, "this group needs the packer")
    for tool in ("openssl", "osslsigncode"):
        check(shutil.which(tool) is not None, f"{tool} is not installed")
    keys = h.work / "keys"
    keys.mkdir()
    cert, key = make_code_signing_certificate(keys)
    signed = {}

    for layout, side_file in (("embedded", False), ("side file", True)):
        yield f"{layout}: packed, signed, verified and run"
        name = layout.replace(" ", "-")
        folder = h.app_folder(f"signing-{name}")
        package = h.pack(folder, h.work / f"{name}.exe", ["--exit=5", "signed run"], side_file=side_file)
        check_equal(package.stat().st_size % 8, 0, "packed size modulo 8")
        (h.work / f"{name}-signed").mkdir()
        target = h.work / f"{name}-signed" / "app.exe"
        sign_package(package, target, cert, key)
        # The table follows the trailer with no padding of the signer's own.
        offset, size = certificate_table(target.read_bytes())
        check_equal(offset, package.stat().st_size, "certificate table offset")
        check_equal(offset + size, target.stat().st_size, "end of the certificate table")
        status, output = osslsigncode("verify", "-CAfile", cert, "-in", target)
        check(status == 0, f"osslsigncode verify failed: {output}")
        check_equal(inspect_json(h, target)["signed"], True, "inspect: signed")
        check_equal(inspect_json(h, package)["signed"], False, "inspect: signed before signing")
        report = h.run(target, f"signed-{name}")
        check_equal(report["exit_code"], 5, "exit status")
        check_equal(report["dialogs"], [], "dialogs")
        check_equal(app_output(report)["crt_args"], ["--exit=5", "signed run"], "arguments")
        check_clean_temp(report)
        signed[layout] = target

    yield "with the application's own icon and names: signed, verified and run"
    sys.path.insert(0, str(ROOT / "tests" / "pe"))
    import identity_readback as readback
    (h.work / "signing-app.ico").write_bytes(readback.icon_file())
    folder = h.app_folder("signing-identity")
    (h.work / "identity-signed").mkdir()
    package = h.pack(folder, h.work / "identity-signed" / "frob.exe", ["--exit=9"],
                     options=["--icon", str(h.work / "signing-app.ico"), *readback.IDENTITY_OPTIONS])
    target = h.work / "identity-signed" / "frob-signed.exe"
    sign_package(package, target, cert, key)
    status, output = osslsigncode("verify", "-CAfile", cert, "-in", target)
    check(status == 0, f"osslsigncode verify failed: {output}")
    report = h.run(target, "identity-signed")
    check_equal(report["exit_code"], 9, "exit status")
    check_equal(report["dialogs"], [], "dialogs")
    check_clean_temp(report)

    yield "a flipped payload byte breaks the signature"
    damaged = h.work / "embedded-damaged.exe"
    data = bytearray(signed["embedded"].read_bytes())
    offset, _ = certificate_table(bytes(data))
    data[offset - 100] ^= 0x01  # inside the payload, before the trailer
    damaged.write_bytes(bytes(data))
    status, output = osslsigncode("verify", "-CAfile", cert, "-in", damaged)
    check(status != 0, f"osslsigncode verify passed a changed file: {output}")

    yield "a replaced data file is refused"
    target = signed["side file"]
    other_folder = h.app_folder("signing-other", [("extra.txt", b"not the packed data")])
    other = h.pack(other_folder, h.work / "other.exe", ["--exit=6"], side_file=True)
    shutil.copy(other.with_suffix(".data"), target.with_suffix(".data"))
    status, output = osslsigncode("verify", "-CAfile", cert, "-in", target)
    check(status == 0, f"the signature covers the exe only, yet verify failed: {output}")
    data_path = windows_path(target.with_suffix(".data"))
    report = h.run(target, "replaced-data")
    check_equal(report["exit_code"], 1, "exit status")
    check_single_dialog(report, re.escape(f"Extraction error: the data file does not match its package: {data_path}"))
    check_equal(report["stdout"], "", "application output")
    check_clean_temp(report)
    done = subprocess.run(h.packer + ["verify", str(target)], capture_output=True)
    check(done.returncode != 0, "pelorun verify passed a replaced data file")
    check("does not match its package" in done.stderr.decode(errors="replace"),
          f"pelorun verify said {done.stderr!r}")

    yield "bytes hidden inside the certificate table are never read"
    # The table's last bytes become a side-file trailer of their own whose
    # package would run with --exit=7; the launcher must run the package
    # before the table.
    hidden_folder = h.work / "hidden"
    hidden_folder.mkdir()
    source = signed["embedded"]
    data = bytearray(source.read_bytes())
    offset, size = certificate_table(bytes(data))
    meta = metadata_json("app.exe", ["--exit=7"], None, len(h.echo_app))
    tail = meta + struct.pack("<Q", len(meta)) + b"\x01"
    check(len(tail) < size, "the certificate table is too small to hide a trailer in")
    data[len(data) - len(tail):] = tail
    target = hidden_folder / "app.exe"
    target.write_bytes(bytes(data))
    write_side_file(hidden_folder / "unused.exe", b"", meta, zstd(tar_bytes([("app.exe", h.echo_app)])))
    shutil.move(hidden_folder / "unused.data", target.with_suffix(".data"))
    report = h.run(target, "hidden-in-table")
    check_equal(report["exit_code"], 5, "exit status")
    check_equal(report["dialogs"], [], "dialogs")
    check_clean_temp(report)

    yield "a program file replaced while it starts is refused"
    # Someone who can write the folder renames the running program and puts
    # another package at its name before the launcher reads its own file.
    swap_folder = h.work / "swapped"
    swap_folder.mkdir()
    target = swap_folder / "app.exe"
    shutil.copy(signed["embedded"], target)
    impostor = h.pack(h.app_folder("swap-impostor"), h.work / "impostor.exe", ["--exit=8"])
    report = h.run(target, "replaced-while-starting", replace_before_resume=impostor)
    check_equal(report["exit_code"], 1, "exit status")
    check_single_dialog(report, re.escape(
        f"Failed to read payload: {windows_path(target)} is not the running program's file: "
        "it was renamed or replaced after the program started"))
    check_equal(report["stdout"], "", "application output")
    check_clean_temp(report)

    yield "a package appended after the signature is refused"
    # The signature covers nothing past its table: such a file must not run
    # whatever someone appended to a signed program.
    appended_folder = h.work / "appended"
    appended_folder.mkdir()
    target = appended_folder / "app.exe"
    write_embedded(target, signed["embedded"].read_bytes(), metadata_json("app.exe", ["--exit=7"], None, len(h.echo_app)),
                   zstd(tar_bytes([("app.exe", h.echo_app)])))
    report = h.run(target, "appended-after-signature")
    check_equal(report["exit_code"], 1, "exit status")
    check_single_dialog(report, re.escape(
        "Failed to read payload: Malformed certificate table: it does not end at the end of the file"))
    check_equal(report["stdout"], "", "application output")
    check_clean_temp(report)


def group_console(h):
    """The console launcher: the standard streams byte for byte, statuses,
    failures as one line on standard error, and never a window."""
    h.options.launcher = h.options.console_launcher
    h.launcher = Path(h.options.console_launcher).read_bytes()
    console = ["--console"]

    def check_no_window(report):
        check_equal(report["windows"], [], "windows")
        check_equal(report["dialogs"], [], "dialogs")

    # More than a pipe holds, so the application must read it as it comes.
    stdin_bytes = b"first line\r\nsecond\n\x00\xff" + bytes(range(256)) * 400
    stdin_file = h.work / "stdin.bin"
    stdin_file.write_bytes(stdin_bytes)
    out_bytes = b"out\r\n\x00\xfe\n no line end"
    err_bytes = b"err\n\xff\x01\r\n"
    for name, status in [("status 0", 0), ("status 3", 3), ("crash status", 0xC0000005)]:
        yield f"standard streams through pipes, {name}"
        args = ["--read-stdin", f"--stdout-hex={out_bytes.hex()}", f"--stderr-hex={err_bytes.hex()}",
                f"--exit={status:#x}"]
        package = h.pack(h.app_folder(f"console-{status}"), h.work / f"console-{status}.exe", args, options=console)
        report = h.run(package, f"console-{status}", pipes=True, stdin=stdin_file)
        check_equal(report["exit_code"], status, "exit status")
        check_no_window(report)
        line, rest = bytes.fromhex(report["stdout_hex"]).split(b"\n", 1)
        check_equal(rest, out_bytes, "standard output after the report line")
        output = json.loads(line)
        check(output["stdin_hex"] == stdin_bytes.hex(), "standard input differs from what the driver wrote")
        check_equal(output["crt_args"], args, "arguments")
        # Nothing of the launcher's own: no progress line on a pipe.
        check_equal(bytes.fromhex(report["stderr_hex"]), err_bytes, "standard error")
        check_clean_temp(report)

    yield "the launcher's own arguments, forwarded"
    package = h.pack(h.app_folder("console-forward"), h.work / "console-forward.exe", ["--exit=5", "fixed"],
                     forward_args=True, options=console)
    own = ["own argument", "", "say \"hi\"", "C:\\my dir\\"]
    report = h.run(package, "console-forward", launcher_args=own, pipes=True)
    check_equal(report["exit_code"], 5, "exit status")
    check_equal(app_output(report)["crt_args"], ["--exit=5", "fixed"] + own, "arguments")
    check_no_window(report)

    small = [("a.txt", b"hi"), ("b.txt", b"b")]
    failure_rows = [
        # name, package, status, the one line on standard error (a pattern)
        ("a payload that is not zstd",
         h.assemble(h.work / "console-not-zstd.exe", small, payload=b"this is no zstd frame at all"),
         re.escape("Error: Extraction error: Unknown frame descriptor")),
        ("a payload cut inside its frame",
         h.assemble(h.work / "console-cut.exe", small, payload=zstd(tar_bytes(small))[:-7]),
         re.escape("Error: Extraction error: incomplete frame")),
        ("exec names no file",
         h.assemble(h.work / "console-missing-exec.exe", [("app.exe", h.echo_app)] + small, exec_name="nothere.exe"),
         r"Error: Failed to execute application: .+ \(os error 2\)"),
        ("the launcher without any package", Path(h.options.console_launcher),
         r"Error: Failed to read payload: .+"),
    ]
    for name, package, line in failure_rows:
        yield f"failure as one line: {name}"
        report = h.run(package, f"console-fail-{package.stem}", pipes=True)
        check_equal(report["exit_code"], 1, "exit status")
        check(re.fullmatch(line + "\n", report["stderr"]) is not None,
              f"standard error {report['stderr']!r} is not one line matching {line!r}")
        check_equal(report["stdout"], "", "standard output")
        check_no_window(report)
        check_clean_temp(report)

    # Creating a file costs Wine far more than writing into it: 3000 small
    # files take seconds to unpack.
    many = h.app_folder("console-many", [(f"data/{i:04}.bin", os.urandom(4096)) for i in range(3000)])
    many_package = h.pack(many, h.work / "console-many.exe", ["--exit=7"], options=console)
    shutil.rmtree(many)

    yield "a long unpacking writes no progress to a pipe"
    report = h.run(many_package, "console-many-pipe", pipes=True)
    check_equal(report["exit_code"], 7, "exit status")
    check(report["exit_ms"] > 1500, f"the unpacking took only {report['exit_ms']} ms")
    # Well inside the unpacking on this machine, for the Ctrl-C below.
    ctrl_c_moment = max(200, min(1000, report["exit_ms"] // 4))
    check_equal(report["stderr"], "", "standard error")
    app_output(report)
    check_no_window(report)
    check_clean_temp(report)

    yield "a long unpacking shows its progress on a console, and erases it"
    report = h.run(many_package, "console-many-console", console_stderr=True)
    check_equal(report["exit_code"], 7, "exit status")
    app_output(report)
    lines = report["console_lines"]
    check(lines and all(re.fullmatch(r"Unpacking\.\.\. \d+% \(\d+\.\d of \d+\.\d MiB\)", line) for line in lines),
          f"the console's cursor line showed {lines!r}")
    check_equal(report["console_final"], "", "the console's cursor line at the end")
    check_equal(report["console_screen"], [], "the console above the cursor")
    check_no_window(report)
    check_clean_temp(report)

    yield "a failure late in a long unpacking: its line stands alone on a console"
    entries = [("app.exe", h.echo_app)] + [(f"data/{i:04}.bin", os.urandom(4096)) for i in range(3000)]
    late = h.assemble(h.work / "console-late-failure.exe", entries,
                      payload=zstd(corrupt_last_header(tar_bytes(entries)), level=1))
    report = h.run(late, "console-late-failure", console_stderr=True)
    check_equal(report["exit_code"], 1, "exit status")
    check(report["console_lines"] and report["console_lines"][0].startswith("Unpacking... "),
          f"no progress line was seen: {report['console_lines']!r}")
    check_equal(report["console_screen"], ["Error: Extraction error: archive header checksum mismatch"],
                "the console above the cursor")
    check_equal(report["console_final"], "", "the console's cursor line at the end")
    check_no_window(report)
    check_clean_temp(report)

    yield "Ctrl-C while unpacking cancels and leaves nothing"
    report = h.run(many_package, "console-ctrl-c", ctrl_c_after=ctrl_c_moment)
    if not report["ctrl_c_sent"]:
        # A Wine that cannot send console control events: the launcher's
        # answer to them is tested through its own seam in the launcher's
        # unit tests.
        print(f"     note: this Wine sent no Ctrl-C (error {report['ctrl_c_error']})", flush=True)
        check_clean_temp(report)
        return
    check_equal(report["exit_code"], 0xC000013A, "exit status")
    check_equal(report["stdout"], "", "application output (it must not run)")
    check_equal(report["stderr"], "", "standard error")
    check_no_window(report)
    check_clean_temp(report)


GROUPS = {"success": group_success, "window": group_window, "failures": group_failures,
          "cancel": group_cancel, "layouts": group_layouts, "faults": group_faults, "load": group_load,
          "survive": group_survive, "shipping": group_shipping, "identity": group_identity,
          "signing": group_signing, "batch": group_batch, "console": group_console}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--group", choices=sorted(GROUPS), required=True)
    parser.add_argument("--launcher", required=True)
    parser.add_argument("--console-launcher", default="", help="pelorun-launcher-console.exe (group console)")
    parser.add_argument("--driver", required=True)
    parser.add_argument("--echo-app", required=True)
    parser.add_argument("--packer", default="")
    parser.add_argument("--packer-exe", default="")
    parser.add_argument("--work", required=True)
    parser.add_argument("--planted-dll", default="", help="the stand-in bcryptprimitives.dll (group faults)")
    parser.add_argument("--unsafe-loader", default="", help="the program that loads it unsafely (group faults)")
    parser.add_argument("--random-probe", default="", help="the launcher's random-source lookup (group faults)")
    parser.add_argument("--identity-probe", default="", help="reads version and icon resources (group identity)")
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
