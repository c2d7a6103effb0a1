#!/usr/bin/env python3
"""Interrupts a real `pelorun pack` and `pelorun extract` with a signal and
checks that nothing half-written stays and that the process ends as a shell
expects of an interrupted program (status 128 + the signal).

Usage: interrupt_test.py PELORUN WORK_DIR"""

import os
import random
import shutil
import signal
import subprocess
import sys
import time

FILES = 48
FILE_SIZE = 1 << 20  # incompressible: level 19 on one thread takes many seconds
# The smallest file the packer takes for a program: the MZ and PE signatures.
PROGRAM = b"MZ" + bytes(58) + b"\x40\0\0\0PE\0\0"
# The packer writes nothing until its first frame (about 8 MiB) is compressed,
# which at level 19 takes seconds, and many more under a sanitizer on a
# loaded machine; it stops after the frames it has under way.
DEADLINE = 240


def wait_for(condition, seconds, process):
    """Polls `condition` until it holds; False once `process` ended or time ran out."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if condition():
            return True
        if process.poll() is not None:
            return False
        time.sleep(0.01)
    return False


def shell_status(returncode):
    """The status a shell reports: 128 + the signal for a process ended by one."""
    return 128 - returncode if returncode < 0 else returncode


def interrupt_pack(pelorun, work, tree, launcher, sig, side_file):
    out = os.path.join(work, f"pack-{sig.name}-{'side' if side_file else 'embedded'}")
    os.makedirs(out)
    command = [pelorun, "pack", tree, "--exec", "app.exe", "-o", os.path.join(out, "app.exe"),
               "--launcher", launcher, "--level", "19", "--threads", "1"]
    if side_file:
        command.append("--side-file")
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    partial = ".app.data.pelorun-" if side_file else ".app.exe.pelorun-"
    started = wait_for(lambda: any(name.startswith(partial) and os.path.getsize(os.path.join(out, name)) > 0
                                   for name in os.listdir(out)), DEADLINE, process)
    if not started:
        process.kill()
        process.communicate()
        return [f"pack ({sig.name}): no partial file appeared while packing (status {process.returncode})"]
    process.send_signal(sig)
    _, err = process.communicate(timeout=DEADLINE)
    problems = []
    if shell_status(process.returncode) != 128 + sig.value:
        problems.append(f"pack ({sig.name}): status {shell_status(process.returncode)}, not {128 + sig.value}; "
                        f"stderr {err!r}")
    if os.listdir(out):
        problems.append(f"pack ({sig.name}): left {sorted(os.listdir(out))}")
    return problems


def interrupt_extract(pelorun, work, tree, launcher):
    package = os.path.join(work, "package.exe")
    subprocess.run([pelorun, "pack", tree, "--exec", "app.exe", "-o", package, "--launcher", launcher,
                    "--level", "1"], check=True, capture_output=True)
    parent = os.path.join(work, "extract")
    destination = os.path.join(parent, "new", "deeper")
    os.makedirs(parent)
    process = subprocess.Popen([pelorun, "extract", package, destination],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    started = wait_for(lambda: os.path.isdir(destination) and os.listdir(destination), DEADLINE, process)
    if not started:
        process.communicate()
        print(f"note: extract ended before it could be interrupted (status {process.returncode})")
        return []
    process.send_signal(signal.SIGINT)
    _, err = process.communicate(timeout=DEADLINE)
    if process.returncode == 0:
        print("note: extract ended before the signal arrived")
        return []
    problems = []
    if shell_status(process.returncode) != 130:
        problems.append(f"extract: status {shell_status(process.returncode)}, not 130; stderr {err!r}")
    if os.listdir(parent):
        problems.append(f"extract: left {sorted(os.listdir(parent))}")
    return problems


def main():
    pelorun, work = sys.argv[1], sys.argv[2]
    shutil.rmtree(work, ignore_errors=True)
    tree = os.path.join(work, "tree")
    os.makedirs(tree)
    rng = random.Random(12)
    with open(os.path.join(tree, "app.exe"), "wb") as f:
        f.write(PROGRAM + b"stand-in\n")
    for i in range(FILES):
        with open(os.path.join(tree, f"part{i:02}.bin"), "wb") as f:
            f.write(rng.randbytes(FILE_SIZE))
    launcher = os.path.join(work, "launcher.exe")
    with open(launcher, "wb") as f:
        f.write(PROGRAM + b"launcher stand-in\n")

    problems = []
    for sig, side_file in ((signal.SIGINT, False), (signal.SIGTERM, True), (signal.SIGHUP, False)):
        problems += interrupt_pack(pelorun, work, tree, launcher, sig, side_file)
    problems += interrupt_extract(pelorun, work, tree, launcher)
    for problem in problems:
        print(problem)
    print("interrupts: " + ("failed" if problems else "ok"))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
