#!/usr/bin/env python3
"""`pelorun pack` without --launcher finds the Windows launcher where the
layout puts it, and `pack --console` the console launcher beside it.

  build_tree: the native build's own bin/pelorun, after the Windows build.
  install:    `cmake --install` into a scratch DESTDIR lays out bin/pelorun,
              share/pelorun/pelorun-launcher.exe, pelorun-launcher-console.exe,
              the man page and the bash
              completion; the installed bin/pelorun packs with no flag.

Exits with 77 (skipped) while there is no Windows launcher to find.

usage: launcher_layout.py build_tree|install --pelorun P --launcher L --console-launcher CL
       --build-dir B --cmake C --completion F --work DIR
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

SKIPPED = 77


def fail(text):
    print(f"FAIL: {text}", file=sys.stderr)
    sys.exit(1)


def run(command, **kwargs):
    result = subprocess.run([str(part) for part in command], capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
        fail(f"{' '.join(map(str, command))} ended with {result.returncode}:\n{result.stdout}{result.stderr}")
    return result


def pack_without_launcher_flag(pelorun, launcher, work, options=()):
    """Packs a small folder with no --launcher and no PELORUN_LAUNCHER (nor
    PELORUN_CONSOLE_LAUNCHER); the package must begin with the launcher's
    bytes."""
    folder = work / "in"
    folder.mkdir(parents=True)
    # The smallest program the packer takes: "MZ", and "PE\0\0" where the DOS
    # header points.
    (folder / "app.exe").write_bytes(b"MZ" + bytes(58) + b"\x40\0\0\0PE\0\0stand-in application\n")
    (folder / "data").mkdir()
    (folder / "data" / "readme.txt").write_text("hello\n")
    package = work / "packed.exe"
    environment = {name: value for name, value in os.environ.items()
                   if name not in ("PELORUN_LAUNCHER", "PELORUN_CONSOLE_LAUNCHER")}
    run([pelorun, "pack", folder, "--exec", "app.exe", "-o", package, "--level", "1", *options], env=environment)
    if not package.read_bytes().startswith(launcher.read_bytes()):
        fail(f"{package} does not begin with {launcher}")
    description = json.loads(run([pelorun, "inspect", "--json", package]).stdout)
    if description["format"] != 1 or description["metadata"]["exec"] != "app.exe":
        fail(f"unexpected description: {description}")
    run([pelorun, "verify", package])


def pack_both_without_launcher_flag(pelorun, launcher, console_launcher, work):
    pack_without_launcher_flag(pelorun, launcher, work / "windowed")
    pack_without_launcher_flag(pelorun, console_launcher, work / "console", ["--console"])


def check_install(arguments, launcher, console_launcher, work):
    root = work / "root"
    run([arguments.cmake, "--install", arguments.build_dir, "--prefix", "/usr"],
        env={**os.environ, "DESTDIR": str(root)})
    prefix = root / "usr"

    installed = prefix / "bin" / "pelorun"
    if not os.access(installed, os.X_OK):
        fail(f"{installed} is missing or not executable")
    installed_launcher = prefix / "share" / "pelorun" / "pelorun-launcher.exe"
    installed_console_launcher = prefix / "share" / "pelorun" / "pelorun-launcher-console.exe"
    for copy, original in ((installed_launcher, launcher), (installed_console_launcher, console_launcher)):
        if not copy.is_file() or copy.is_symlink() or copy.read_bytes() != original.read_bytes():
            fail(f"{copy} is not a copy of {original}")
    completion = prefix / "share" / "bash-completion" / "completions" / "pelorun"
    if not completion.is_file() or completion.read_bytes() != Path(arguments.completion).read_bytes():
        fail(f"{completion} is not the completion script")
    man_page = prefix / "share" / "man" / "man1" / "pelorun.1"
    if not man_page.is_file():
        fail(f"{man_page} is missing")
    page = man_page.read_text()
    # The page holds the program's help and every command's.
    for expected in (".TH PELORUN", "pelorun 0.", "\\-\\-launcher", "\\-\\-json", "\\-\\-keep\\-symlinks"):
        if expected not in page:
            fail(f"{man_page} does not mention {expected!r}")
    if set(prefix.rglob("*")) - {prefix / part for part in (
            "bin", "bin/pelorun", "share", "share/pelorun", "share/pelorun/pelorun-launcher.exe",
            "share/pelorun/pelorun-launcher-console.exe",
            "share/man", "share/man/man1", "share/man/man1/pelorun.1",
            "share/bash-completion", "share/bash-completion/completions",
            "share/bash-completion/completions/pelorun")}:
        fail(f"unexpected files installed: {sorted(map(str, prefix.rglob('*')))}")

    # Only the installed launcher is there to be found: the build tree is not
    # beside the installed program.
    pack_both_without_launcher_flag(installed, installed_launcher, installed_console_launcher, work / "pack")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("place", choices=["build_tree", "install"])
    parser.add_argument("--pelorun", required=True)
    parser.add_argument("--launcher", required=True)
    parser.add_argument("--console-launcher", required=True)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--completion", required=True)
    parser.add_argument("--work", required=True)
    arguments = parser.parse_args()

    if not arguments.launcher:
        print("skipped: this build names no Windows launcher (PELORUN_WINDOWS_LAUNCHER is empty)")
        return SKIPPED
    launcher = Path(arguments.launcher)
    if not launcher.is_file():
        print(f"skipped: no Windows launcher at {launcher}; run make build-windows first")
        return SKIPPED

    console_launcher = Path(arguments.console_launcher)
    if not console_launcher.is_file():
        fail(f"no console launcher at {console_launcher} beside {launcher}; rebuild the Windows build")

    work = Path(arguments.work)
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    if arguments.place == "build_tree":
        pack_both_without_launcher_flag(Path(arguments.pelorun), launcher, console_launcher, work)
    else:
        check_install(arguments, launcher, console_launcher, work)
    print(f"ok: {arguments.place}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
