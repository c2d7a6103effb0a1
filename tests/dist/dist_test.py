#!/usr/bin/env python3
"""The release files of `make dist`, as a user gets them.

Clones HEAD twice, into folders of different names and depths, runs
scripts/dist.sh in each (the set-up's build/deps copied in, as a clean clone
would build them), and checks the first clone's build/dist:

- the four files, and SHA256SUMS over them;
- the .deb: its control fields (Depends from dpkg-shlibdeps), its file list
  and owners, lintian without errors; unpacked with dpkg-deb -x into a scratch
  root, its pelorun shows the version and prints its notices, and packs a
  folder with no --launcher into a package that runs under Wine;
- the zip: unpacked into a scratch folder, its pelorun.exe packs the same
  folder under Wine into the same bytes as the Linux packer;
- every shipped Windows program: no link time, no debug directory, no path
  of the build folder; the launcher's version resource says the project's
  version;

then compares the two clones' SHA256SUMS.

    dist_test.py --source TREE --work SCRATCH
"""

import argparse
import os
import re
import shutil
import struct
import subprocess
import sys
import tarfile
import time
import zipfile
from pathlib import Path


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def run(args, **kwargs):
    done = subprocess.run([str(a) for a in args], capture_output=True, text=True, **kwargs)
    if done.returncode != 0:
        raise Failure(f"{' '.join(map(str, args))} ended with {done.returncode}:\n{done.stdout}{done.stderr}")
    return done.stdout


def windows_path(path):
    """The Wine drive path of a Unix path (Wine maps Z: to /)."""
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")


def project_version(source):
    text = (source / "CMakeLists.txt").read_text()
    return re.search(r"^project\(pelorun VERSION ([0-9.]+) ", text, re.M).group(1)


def make_release(source, clone):
    """Clones HEAD into `clone` and runs scripts/dist.sh there."""
    if clone.exists():
        shutil.rmtree(clone)
    clone.parent.mkdir(parents=True, exist_ok=True)
    run(["git", "clone", "--quiet", "--no-hardlinks", source, clone])
    # The Windows-side libraries the set-up built from Debian's sources.
    shutil.copytree(source / "build" / "deps", clone / "build" / "deps", symlinks=True)
    env = {k: v for k, v in os.environ.items() if k not in ("SIGN_CERT", "SIGN_KEY", "SOURCE_DATE_EPOCH")}
    started = time.monotonic()
    run(["bash", clone / "scripts" / "dist.sh"], env=env)
    print(f"dist in {clone}: {time.monotonic() - started:.0f} s", flush=True)
    return clone / "build" / "dist"


# ---------------------------------------------------------------- PE checks


def pe_header(data):
    """(COFF TimeDateStamp, optional header CheckSum, debug directory size)."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    check(data[pe:pe + 4] == b"PE\0\0", "not a PE file")
    timestamp = struct.unpack_from("<I", data, pe + 8)[0]
    optional = pe + 24
    check(struct.unpack_from("<H", data, optional)[0] == 0x20B, "not a PE32+ file")
    checksum = struct.unpack_from("<I", data, optional + 64)[0]
    # Data directory 6 (debug), after the 112 bytes of PE32+ fields.
    debug_size = struct.unpack_from("<I", data, optional + 112 + 6 * 8 + 4)[0]
    return timestamp, checksum, debug_size


def fixed_file_version(data):
    """dwFileVersionMS/LS and dwProductVersionMS/LS of the VS_FIXEDFILEINFO."""
    at = data.find(struct.pack("<I", 0xFEEF04BD))
    check(at >= 0, "no version resource")
    return struct.unpack_from("<IIII", data, at + 8)


def check_windows_program(name, data, version, build_folders):
    timestamp, _, debug_size = pe_header(data)
    check(timestamp == 0, f"{name}: link time {timestamp} in the PE header")
    check(debug_size == 0, f"{name}: a debug directory ({debug_size} bytes)")
    for folder in build_folders:
        check(folder.encode() not in data, f"{name}: holds the build folder {folder}")
    if "launcher" in name:
        major, minor, patch = map(int, version.split("."))
        numbers = ((major << 16) | minor, patch << 16)
        check(fixed_file_version(data) == numbers * 2,
              f"{name}: version resource {fixed_file_version(data)} is not {version}")
        check(f"ProductVersion\0{version}\0".encode("utf-16-le") in data,
              f"{name}: no ProductVersion string {version}")


# ---------------------------------------------------------------- the checks


def check_file_set(dist, version):
    names = sorted(p.name for p in dist.iterdir())
    expected = sorted([f"pelorun-{version}-windows-x86_64.zip", f"pelorun_{version}-1_amd64.deb",
                       f"pelorun-{version}.tar.gz", "SHA256SUMS"])
    check(names == expected, f"build/dist holds {names}, expected {expected}")
    listed = sorted(line.split()[1] for line in (dist / "SHA256SUMS").read_text().splitlines())
    check(listed == sorted(n for n in expected if n != "SHA256SUMS"), f"SHA256SUMS lists {listed}")
    run(["sha256sum", "--check", "--quiet", "SHA256SUMS"], cwd=dist)


def check_deb(deb, version):
    fields = run(["dpkg-deb", "--field", deb])
    check(f"\nVersion: {version}-1\n" in "\n" + fields, f"control fields:\n{fields}")
    depends = re.search(r"^Depends: (.*)$", fields, re.M)
    check(depends is not None, f"no Depends in:\n{fields}")
    # What the Linux packer loads: libc, libstdc++, libzstd, OpenSSL's libcrypto.
    for package in ("libc6", "libstdc++6", "libzstd1", "libssl3"):
        check(re.search(rf"(^|, ){re.escape(package)}( |,|$)", depends.group(1)),
              f"Depends lacks {package}: {depends.group(1)}")

    listing = run(["dpkg-deb", "--contents", deb]).splitlines()
    paths = {line.split()[-1].removeprefix(".") for line in listing}
    for path in ("/usr/bin/pelorun", "/usr/share/pelorun/pelorun-launcher.exe",
                 "/usr/share/pelorun/pelorun-launcher-console.exe", "/usr/share/man/man1/pelorun.1.gz", "/usr/share/bash-completion/completions/pelorun",
                 "/usr/share/doc/pelorun/copyright", "/usr/share/doc/pelorun/changelog.Debian.gz"):
        check(path in paths, f"{path} not in the package:\n" + "\n".join(listing))
    owners = {line.split()[1] for line in listing}
    check(owners == {"root/root"}, f"owners {owners}")

    lintian = subprocess.run(["lintian", "--tag-display-limit", "0", str(deb)], capture_output=True, text=True)
    print("lintian:\n" + (lintian.stdout + lintian.stderr or "(nothing)\n"), flush=True)
    errors = [line for line in lintian.stdout.splitlines() if line.startswith("E:")]
    check(not errors and lintian.returncode in (0, 1) and "E:" not in lintian.stderr,
          f"lintian errors:\n{lintian.stdout}{lintian.stderr}")


def check_unpacked_deb(root, version, clone):
    pelorun = root / "usr" / "bin" / "pelorun"
    check(run([pelorun, "--version"]) == f"pelorun {version}\n", "pelorun --version")
    notices = (clone / "THIRD-PARTY-NOTICES.txt").read_text()
    check(run([pelorun, "notices"]) == notices, "pelorun notices differs from THIRD-PARTY-NOTICES.txt")
    check((root / "usr/share/doc/pelorun/THIRD-PARTY-NOTICES.txt").read_text() == notices,
          "the package's THIRD-PARTY-NOTICES.txt")
    copyright_file = (root / "usr/share/doc/pelorun/copyright").read_text()
    check(copyright_file.startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"),
          "copyright is not in the machine-readable format")
    return pelorun


def check_zip(archive, version):
    with zipfile.ZipFile(archive) as zip_file:
        infos = zip_file.infolist()
    names = [info.filename for info in infos]
    check(names == sorted(names), f"zip entries not sorted: {names}")
    top = f"pelorun-{version}-windows-x86_64/"
    for name in ("pelorun.exe", "pelorun-launcher.exe", "pelorun-launcher-console.exe", "README.md", "LICENSE",
                 "THIRD-PARTY-NOTICES.txt"):
        check(top + name in names, f"{top}{name} not in the zip: {names}")
    check(len({info.date_time for info in infos}) == 1, "zip entries with different times")


def check_source_archive(archive, version, clone):
    """Holds every file of the clone's commit, under pelorun-VERSION/."""
    with tarfile.open(archive) as tar:
        files = {m.name for m in tar.getmembers() if m.isfile() or m.issym()}
    tracked = {f"pelorun-{version}/{name}"
               for name in run(["git", "ls-tree", "-r", "--name-only", "HEAD"], cwd=clone).splitlines()}
    check(files == tracked, f"source archive and commit differ: {sorted(files ^ tracked)[:10]}")


def run_package(package, expect_text):
    """Runs a packed hello.exe under Wine; it writes its report on standard output."""
    command = [Path(__file__).resolve().parents[2] / "scripts" / "wine-run", package, "from-dist-test"]
    if not os.environ.get("DISPLAY"):
        command = ["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", *command]
    done = subprocess.run([str(c) for c in command], capture_output=True, text=True, timeout=300)
    check(done.returncode == 0, f"the package ended with {done.returncode}:\n{done.stdout}{done.stderr}")
    check(expect_text in done.stdout, f"the package's output lacks {expect_text!r}:\n{done.stdout}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", type=Path, required=True)
    parser.add_argument("--work", type=Path, required=True)
    args = parser.parse_args()
    source = args.source.resolve()
    work = args.work.resolve()

    started = time.monotonic()
    first = make_release(source, work / "first")
    second = make_release(source, work / "a" / "second-clone")
    # What was built: the commit the clones hold.
    version = project_version(work / "first")

    check_file_set(first, version)
    deb = first / f"pelorun_{version}-1_amd64.deb"
    archive = first / f"pelorun-{version}-windows-x86_64.zip"
    check_deb(deb, version)
    check_zip(archive, version)
    check_source_archive(first / f"pelorun-{version}.tar.gz", version, work / "first")

    scratch = work / "scratch"
    if scratch.exists():
        shutil.rmtree(scratch)
    root = scratch / "root"
    scratch.mkdir(parents=True)
    run(["dpkg-deb", "-x", deb, root])
    pelorun = check_unpacked_deb(root, version, work / "first")
    with zipfile.ZipFile(archive) as zip_file:
        zip_file.extractall(scratch / "zip")
    zip_folder = scratch / "zip" / f"pelorun-{version}-windows-x86_64"

    build_folders = [str(work / "first"), str(work / "a" / "second-clone")]
    programs = {p.name: p.read_bytes() for p in zip_folder.glob("*.exe")}
    programs.update({"deb " + p.name: p.read_bytes() for p in (root / "usr/share/pelorun").glob("*.exe")})
    for name, data in programs.items():
        check_windows_program(name, data, version, build_folders)
    for launcher in (root / "usr/share/pelorun").glob("*.exe"):
        check(programs.get(launcher.name) == launcher.read_bytes(), f"{launcher.name}: zip and .deb differ")
    for folder in build_folders:
        check(folder.encode() not in (root / "usr/bin/pelorun").read_bytes(), f"pelorun holds {folder}")

    # The example application, built with the release.
    app = scratch / "app"
    shutil.copytree(work / "first" / "examples" / "hello", app)
    shutil.copy(work / "first" / "build" / "release" / "windows" / "bin" / "hello.exe", app / "hello.exe")
    env = {k: v for k, v in os.environ.items() if k != "PELORUN_LAUNCHER"}
    linux_package = scratch / "linux-packed.exe"
    run([pelorun, "pack", app, "--exec", "hello.exe", "-o", linux_package], env=env)
    run_package(linux_package, "Hello from the packaged application!")

    windows_package = scratch / "windows-packed.exe"
    wine_run = source / "scripts" / "wine-run"
    run([wine_run, zip_folder / "pelorun.exe", "pack", windows_path(app), "--exec", "hello.exe",
         "-o", windows_path(windows_package)], env=env)
    check(windows_package.read_bytes() == linux_package.read_bytes(),
          "pelorun.exe from the zip and pelorun from the .deb packed the same folder differently")

    first_sums = (first / "SHA256SUMS").read_text()
    second_sums = (second / "SHA256SUMS").read_text()
    print("SHA256SUMS, first clone | second clone:")
    for left, right in zip(first_sums.splitlines(), second_sums.splitlines()):
        print(f"  {left}\n  {right}")
    check(first_sums == second_sums, "the two clones' release files differ")
    print(f"dist test: {time.monotonic() - started:.0f} s")


if __name__ == "__main__":
    try:
        main()
    except Failure as failure:
        sys.exit(f"FAIL: {failure}")
