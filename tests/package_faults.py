#!/usr/bin/env python3
"""Damaged packages and hostile file systems against `pelorun extract` and
`pelorun verify`.

A small package is cut at every byte, and flipped byte by byte in its
header region and in its first tar header (there one byte for each run of
equal bytes in a field); every damaged copy is extracted into a fresh folder
and verified. Then the extraction meets a full file system, a read-only one,
and missing or misplaced files. With --every N only every Nth case of each
sweep runs.

Every run must end within RUN_TIMEOUT seconds with status 0 or 1: a signal,
a sanitizer report or any other status is a fault. A failure must be exactly
one line on standard error, in one of the program's own forms (the forms a
case allows are named with it). A successful extraction must leave the
original tree byte for byte, except where a case says otherwise. Nothing may
appear beside the destination folder.

usage: package_faults.py PELORUN WORK_DIR [--every N]
"""

import argparse
import concurrent.futures
import ctypes
import ctypes.util
import dataclasses
import errno
import json
import os
import random
import re
import shutil
import stat
import struct
import subprocess
import sys
import time

RUN_TIMEOUT = 20  # seconds; a run that takes longer counts as a hang
SANITIZER_STATUS = 86  # what a sanitizer report ends with, so it cannot pass as status 1
WORKERS = 2

FIXED_TIME = 1_700_000_000
# The smallest file the packer takes for a Windows program: "MZ", and
# "PE\0\0" at the offset the DOS header keeps at 0x3C.
PROGRAM = b"MZ" + bytes(58) + b"\x40\0\0\0PE\0\0"
LAUNCHER = PROGRAM  # in front of the package
# What the packer writes in front of the data section: the launcher and the
# zero bytes that make the file a multiple of 8 long (set by Fixture).
PACKAGE_PREFIX = LAUNCHER
PACKAGE = "package.exe"
DATA_FILE = "package.data"  # the side file that belongs to PACKAGE
DEST = "out"

TAR_BLOCK = 512
# The fields of a tar header: name, offset, width.
TAR_FIELDS = [("name", 0, 100), ("mode", 100, 8), ("uid", 108, 8), ("gid", 116, 8), ("size", 124, 12),
              ("mtime", 136, 12), ("checksum", 148, 8), ("type", 156, 1), ("link name", 157, 100),
              ("magic", 257, 6), ("version", 263, 2), ("user name", 265, 32), ("group name", 297, 32),
              ("device major", 329, 8), ("device minor", 337, 8), ("prefix", 345, 155), ("padding", 500, 12)]


def os_error(code):
    return f"{os.strerror(code)} (os error {code})"


# ---------------------------------------------------------------------------
# The program's own failure forms. Each is one line on standard error; a
# check looks at the values it names where the case knows what they must be.

READ = "Failed to read payload: "
EXTRACTION = "Extraction error: "
ERROR = "Error: "

# What the metadata parser says, followed by " at line L column C".
METADATA_MESSAGES = [
    r"EOF while parsing (?:a list|an object|a string|a value)",
    r"expected `:`",
    r"expected `,` or `\]`",
    r"expected `,` or `\}`",
    r"expected ident",
    r"expected value",
    r"invalid escape",
    r"invalid number",
    r"number out of range",
    r"invalid unicode code point",
    r"control character \(\\u0000-\\u001F\) found while parsing a string",
    r"key must be a string",
    r"lone leading surrogate in hex escape",
    r"unexpected end of hex escape",
    r"trailing comma",
    r"trailing characters",
    r"duplicate field `(?:exec|args|title|uncompressed_size)`",
    r"missing field `(?:exec|args|uncompressed_size)`",
    r"invalid length \d+, expected struct Metadata with 4 elements",
    r"invalid value: .+, expected u64",
    r"invalid type: .+, expected (?:struct Metadata|a string|a sequence|u64)",
]

def zstd_error_names():
    """Every name the zstd library the program uses gives an error code."""
    library = ctypes.CDLL(ctypes.util.find_library("zstd") or "libzstd.so.1")
    library.ZSTD_getErrorString.restype = ctypes.c_char_p
    names = {library.ZSTD_getErrorString(code).decode() for code in range(200)}
    return sorted(names - {"No error detected", "Unspecified error code"})


ZSTD_MESSAGES = zstd_error_names()

TAR_MESSAGES = [
    r"failed to read entire block",
    r"archive header checksum mismatch",
    r"unexpected EOF during skip",
    r"size overflow",
    r"members found describing a future member but no future member found",
    r"two long name entries describing the same member",
    r"two pax extensions entries describing the same member",
    r"numeric field (?:did not have utf-8 text|was not a number): .* when getting (?:size|cksum) for .*",
]


@dataclasses.dataclass
class Context:
    """What a form's check may compare with."""

    package_bytes: bytes
    data_path: str
    dest: str


def check_section_size(m, c):
    length, size, most = int(m[1]), int(m[2]), int(m[3])
    return size == len(c.package_bytes) and most == size - 9 and (length < 10 or length > most)


def inside_dest(path, c):
    return path.startswith(c.dest + "/") and len(path) > len(c.dest) + 1


def form(prefix, pattern, check=None):
    return re.compile(re.escape(prefix) + "(?:" + pattern + ")"), check or (lambda m, c: True)


FORMS = {
    # Reading the package.
    "empty file": form(READ, r"File is empty", lambda m, c: not c.package_bytes),
    "too small": form(READ, r"File too small to be a valid package \((\d+) bytes\)",
                      lambda m, c: int(m[1]) == len(c.package_bytes) < 20),
    "flag byte": form(READ, r"Invalid flag byte: expected 0 for embedded data, got (\d+)",
                      lambda m, c: int(m[1]) == c.package_bytes[-1] >= 2),
    "section size": form(READ, r"Invalid data section size: (\d+) \(file size: (\d+), min: 10, max: (\d+)\)",
                         check_section_size),
    "section bounds": form(READ, r"Invalid data section: data_start \((\d+)\) > data_end \((\d+)\)",
                           lambda m, c: int(m[1]) > int(m[2]) and int(m[2]) == len(c.package_bytes) - 9),
    "short read": form(READ, r"failed to fill whole buffer"),
    "seek before start": form(READ, re.escape(os_error(errno.EINVAL))),
    "no data file": form(READ, r"Data file not found: (.+)", lambda m, c: m[1] == c.data_path),
    "metadata": form(READ, "(?:" + "|".join(METADATA_MESSAGES) + r") at line \d+ column \d+"),
    # Decoding the payload.
    "zstd": form(EXTRACTION, "|".join(re.escape(m) for m in ZSTD_MESSAGES)),
    "incomplete frame": form(EXTRACTION, r"incomplete frame"),
    # Reading the archive.
    "tar": form(EXTRACTION, "|".join(TAR_MESSAGES)),
    "checksum mismatch": form(EXTRACTION, r"archive header checksum mismatch"),
    "archive cut": form(EXTRACTION, r"the archive ends inside the data of `[^`]+`"),  # verify only
    # Writing the entries.
    "unpack": form(EXTRACTION, r"failed to unpack `(.+)`", lambda m, c: inside_dest(m[1], c)),
    "create": form(EXTRACTION, r"failed to create `(.+)`", lambda m, c: m[1] == c.dest or inside_dest(m[1], c)),
    "entry path": form(EXTRACTION, r"invalid path in entry header: .*"),
    # Checking the entries' names (verify only): a flipped name byte may make
    # one Windows cannot hold.
    "windows names": form("Error: These entries cannot be unpacked on Windows: ", r"\".+\": .+"),
}

READING_PACKAGE = ("empty file", "too small", "flag byte", "section size", "section bounds", "short read",
                   "seek before start", "no data file", "metadata")
DECODING = ("zstd", "incomplete frame")
READING_ARCHIVE = ("tar",)
UNPACKING = ("unpack", "create", "entry path")
# Failures that come from reading alone: extract and verify must agree on them.
READER_FORMS = set(DECODING + READING_ARCHIVE + ("checksum mismatch",))


def classify(line, allowed, context):
    """The name of the allowed form `line` matches, or None."""
    for name in allowed:
        pattern, check = FORMS[name]
        match = pattern.fullmatch(line)
        if match and check(match, context):
            return name
    return None


# ---------------------------------------------------------------------------
# Running the program.

@dataclasses.dataclass
class Run:
    status: object  # int, or None after a timeout
    out: str
    err: str


def child_env(leak_check):
    env = dict(os.environ)
    # Leak checking doubles the cost of every run of a sanitizer build; the
    # sweeps run without it and repeat one case of each outcome with it.
    env["ASAN_OPTIONS"] = f"detect_leaks={int(leak_check)}:exitcode={SANITIZER_STATUS}"
    env["UBSAN_OPTIONS"] = f"print_stacktrace=1:exitcode={SANITIZER_STATUS}"
    return env


def run(argv, leak_check=False, cwd=None):
    try:
        done = subprocess.run(argv, capture_output=True, timeout=RUN_TIMEOUT, env=child_env(leak_check),
                              stdin=subprocess.DEVNULL, cwd=cwd)
    except subprocess.TimeoutExpired as timeout:
        return Run(None, (timeout.stdout or b"").decode(errors="replace"),
                   (timeout.stderr or b"").decode(errors="replace"))
    return Run(done.returncode, done.stdout.decode(errors="replace"), done.stderr.decode(errors="replace"))


def ended_badly(result):
    """A hang, a signal or a status other than 0 and 1, or None."""
    if result.status is None:
        return f"no end within {RUN_TIMEOUT} s (a hang)"
    if result.status < 0:
        return f"killed by signal {-result.status}"
    if result.status not in (0, 1):
        return f"status {result.status}"
    return None


def one_line(text):
    return text.endswith("\n") and text.count("\n") == 1


# ---------------------------------------------------------------------------
# Trees on disk.

def read_tree(root):
    """Every entry below `root`: a folder, a file with its bytes, or something else."""
    tree = {}
    for folder, folders, files in os.walk(root):
        for name in folders + files:
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, root)
            mode = os.lstat(path).st_mode
            if stat.S_ISDIR(mode):
                tree[relative] = ("dir",)
            elif stat.S_ISREG(mode):
                with open(path, "rb") as f:
                    tree[relative] = ("file", f.read())
            elif stat.S_ISLNK(mode):
                tree[relative] = ("link", os.readlink(path))
            else:
                tree[relative] = ("other", stat.filemode(mode))
    return tree


def describe_difference(expected, actual):
    missing = sorted(set(expected) - set(actual))
    extra = sorted(set(actual) - set(expected))
    changed = sorted(p for p in set(expected) & set(actual) if expected[p] != actual[p])
    return f"missing {missing[:5]}, unexpected {extra[:5]}, different {changed[:5]}"


def remove_tree(path):
    def make_writable(function, failed, _):
        os.chmod(os.path.dirname(failed), 0o700)
        os.chmod(failed, 0o700)
        function(failed)

    if os.path.lexists(path):
        shutil.rmtree(path, onerror=make_writable)


# The tree rules for a successful extraction.
EXACT = "exact"  # the original tree
FIRST_ENTRY = "first entry"  # the original, but the first entry may have moved
CONTAINED = "contained"  # anything, as long as it stays inside the destination


@dataclasses.dataclass
class Original:
    tree: dict
    first_path: str  # the first entry of the archive (a file)
    first_bytes: bytes
    entries: int
    declared_bytes: int


def tree_problem(rule, tree, original):
    if rule == EXACT:
        if tree != original.tree:
            return "extract succeeded with a different tree: " + describe_difference(original.tree, tree)
        return None
    if rule == FIRST_ENTRY:
        # The first header was changed: every other entry must be as packed,
        # and the first one is a file with its bytes or a folder, wherever its
        # (maybe changed) name put it, with the folders above it.
        rest = {p: v for p, v in original.tree.items() if p != original.first_path}
        if any(tree.get(p) != v for p, v in rest.items()):
            return "an entry other than the first changed: " + describe_difference(rest, tree)
        new = {p: v for p, v in tree.items() if p not in rest}
        leaves = [p for p in new if not any(q.startswith(p + os.sep) for q in new)]
        if len(leaves) > 1 or any(new[p] != ("dir",) for p in new if p not in leaves):
            return f"the first entry became more than one entry: {sorted(new)[:5]}"
        if leaves and new[leaves[0]] not in (("file", original.first_bytes), ("dir",)):
            return f"the first entry's bytes changed at {leaves[0]!r}"
        return None
    return None


def containment_problem(folder, expected_names, dest):
    extra = sorted(set(os.listdir(folder)) - set(expected_names) - {DEST})
    if extra:
        return f"written beside the destination: {extra}"
    if os.path.lexists(dest):
        if not os.path.isdir(dest) or os.path.islink(dest):
            return "the destination is no longer a folder"
        odd = [(p, v[0]) for p, v in read_tree(dest).items() if v[0] not in ("dir", "file")]
        if odd:
            return f"the destination holds something other than files and folders: {odd[:5]}"
    return None


# ---------------------------------------------------------------------------
# Cases.

@dataclasses.dataclass
class Case:
    section: str
    name: str
    make_files: object  # () -> {file name: bytes}; PACKAGE among them
    extract_forms: tuple  # forms an extract failure may take
    verify_forms: tuple  # forms a verify failure may take
    tree: str = EXACT
    # Whether verify may succeed: "never", "always", or a function of the
    # files that says so.
    verify_may_pass: object = "never"
    # With --every N only the cases whose slot is a multiple of N run. Slots
    # are given so that a thinned sweep still cuts at every payload offset
    # (in one layout or the other) and flips every byte (with one mask or
    # the other).
    slot: int = 0


@dataclasses.dataclass
class Outcome:
    case: Case
    problems: list
    keys: list  # (command, status, form) of each run


class Harness:
    def __init__(self, pelorun, work, original):
        self.pelorun = pelorun
        self.cases_dir = os.path.join(work, "cases")
        self.original = original
        self.runs = 0
        os.makedirs(self.cases_dir, exist_ok=True)

    def run_case(self, case, leak_check=False):
        folder = os.path.join(self.cases_dir, re.sub(r"[^A-Za-z0-9]+", "-", f"{case.section} {case.name}"))
        remove_tree(folder)
        os.makedirs(folder)
        files = case.make_files()
        for name, data in files.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
        package = os.path.join(folder, PACKAGE)
        context = Context(files[PACKAGE], os.path.join(folder, DATA_FILE), os.path.join(folder, DEST))
        problems, keys = [], []

        extract = run([self.pelorun, "extract", package, context.dest], leak_check)
        extract_form = self.check_failure_or_success("extract", extract, case.extract_forms, context, problems, keys)
        tree, wrong_tree = None, None
        if extract.status == 0 and os.path.isdir(context.dest):
            tree = read_tree(context.dest)
            wrong_tree = tree_problem(case.tree, tree, self.original)
        if problem := containment_problem(folder, files, context.dest):
            problems.append(problem)

        # verify reads the package with the same call as extract: where that
        # already failed, it has nothing more to show.
        runs = 1
        if extract_form not in READING_PACKAGE:
            runs = 2
            verify = run([self.pelorun, "verify", package], leak_check)
            self.check_failure_or_success("verify", verify, case.verify_forms, context, problems, keys)
            if verify.status == 0:
                self.check_verify_success(case, files, verify, problems)
            if extract_form in READER_FORMS and verify.err != extract.err:
                problems.append(f"extract and verify disagree on the same bytes: {extract.err!r} / {verify.err!r}")
            if verify.status == 0 and extract.status == 1 and extract_form not in UNPACKING:
                problems.append(f"verify accepted what extract could not read: {extract.err!r}")
        if wrong_tree:
            problems.append(wrong_tree)
        self.runs += runs
        if not problems:
            remove_tree(folder)
        else:
            problems = [f"{case.section} / {case.name} (kept in {folder}): {p}" for p in problems]
        return Outcome(case, problems, keys)

    def check_failure_or_success(self, command, result, allowed, context, problems, keys):
        """Checks one run's status and output; returns the failure's form name."""
        if bad := ended_badly(result):
            problems.append(f"{command}: {bad}; standard error: {result.err[-2000:]!r}")
            keys.append((command, "bad", None))
            return None
        if result.status == 0:
            keys.append((command, 0, None))
            if result.err:
                problems.append(f"{command} succeeded but wrote to standard error: {result.err[:500]!r}")
            return None
        if result.out:
            problems.append(f"{command} failed but wrote to standard output: {result.out[:500]!r}")
        if not one_line(result.err):
            problems.append(f"{command}: standard error is not exactly one line: {result.err[:2000]!r}")
            keys.append((command, 1, None))
            return None
        name = classify(result.err[:-1], allowed, context)
        if name is None:
            problems.append(f"{command}: not an expected failure here: {result.err[:-1]!r}")
        keys.append((command, 1, name))
        return name

    def check_verify_success(self, case, files, verify, problems):
        may_pass = case.verify_may_pass
        if may_pass == "never" or (callable(may_pass) and not may_pass(files)):
            problems.append(f"verify accepted a damaged payload: {verify.out!r}")
            return
        match = re.fullmatch(r"OK: (\d+) entries, (\d+) bytes\n"
                             r"(?:Note: the metadata gives uncompressed_size \d+, the archive holds \d+ bytes\n)?",
                             verify.out)
        if not match:
            problems.append(f"verify succeeded with unexpected output: {verify.out!r}")
        elif case.tree == EXACT and \
                (int(match[1]), int(match[2])) != (self.original.entries, self.original.declared_bytes):
            problems.append(f"verify counted a different archive: {verify.out!r}")

    def run_cases(self, cases, leak_check=False):
        with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
            return list(pool.map(lambda c: self.run_case(c, leak_check), cases))


# ---------------------------------------------------------------------------
# The fixture package.

def u64(value):
    return struct.pack("<Q", value)


def embedded_package(metadata, payload):
    return PACKAGE_PREFIX + u64(len(metadata)) + metadata + payload + u64(8 + len(metadata) + len(payload)) + b"\0"


def zstd_blocks(frame):
    """The block types of a single zstd frame, walked from its header."""
    assert frame[:4] == b"\x28\xb5\x2f\xfd", "not a zstd frame"
    descriptor = frame[4]
    single_segment = descriptor >> 5 & 1
    position = 5 + (0 if single_segment else 1) + (0, 1, 2, 4)[descriptor & 3] \
        + ((1 if single_segment else 0), 2, 4, 8)[descriptor >> 6]
    types = []
    while True:
        header = int.from_bytes(frame[position:position + 3], "little")
        kind, size = header >> 1 & 3, header >> 3
        types.append(("raw", "rle", "compressed")[kind])
        position += 3 + (1 if kind == 1 else size)
        if header & 1:
            return types


def zstd(args, data):
    return subprocess.run(["zstd", "-q", *args], input=data, capture_output=True, check=True).stdout


def tar_checksum(header):
    return sum(header[:148]) + 8 * ord(" ") + sum(header[156:])


def with_checksum(header):
    header = bytearray(header)
    header[148:156] = b"%06o\0 " % tar_checksum(header)
    return bytes(header)


class Fixture:
    """A file, an empty file, a folder and a file that spans two zstd blocks,
    packed in both layouts at a low level. The big file repeats a short
    random pattern, so that the package stays a few hundred bytes and
    cutting it at every byte stays affordable in a sanitizer build."""

    def __init__(self, pelorun, work):
        self.input = os.path.join(work, "input")
        os.makedirs(os.path.join(self.input, "sub"))
        pattern = random.Random(7).randbytes(16)
        for path, data in [("app.exe", PROGRAM), ("empty.txt", b""),
                           ("sub/big.bin", pattern * 9000)]:
            with open(os.path.join(self.input, path), "wb") as f:
                f.write(data)
        for path in ("app.exe", "empty.txt", "sub/big.bin", "sub"):
            os.utime(os.path.join(self.input, path), (FIXED_TIME, FIXED_TIME))  # the same package every time
        launcher = os.path.join(work, "launcher.exe")
        with open(launcher, "wb") as f:
            f.write(LAUNCHER)
        pack = [pelorun, "pack", self.input, "--exec", "app.exe", "--launcher", launcher, "--level", "1",
                "--threads", "1"]
        self.embedded_path = os.path.join(work, "embedded.exe")
        self.side_path = os.path.join(work, "side.exe")
        subprocess.run(pack + ["-o", self.embedded_path], check=True, capture_output=True)
        subprocess.run(pack + ["-o", self.side_path, "--side-file"], check=True, capture_output=True)
        with open(self.embedded_path, "rb") as f:
            self.embedded = f.read()
        with open(self.side_path, "rb") as f:
            self.side = f.read()
        with open(os.path.join(work, "side.data"), "rb") as f:
            self.side_payload = f.read()

        # The embedded layout, taken apart: launcher, metadata length,
        # metadata, payload, section length, flag.
        package = self.embedded
        section_length = struct.unpack("<Q", package[-9:-1])[0]
        self.section_start = len(package) - 9 - section_length
        prefix = package[:self.section_start]
        assert prefix.startswith(LAUNCHER) and prefix[len(LAUNCHER):] == bytes(len(prefix) - len(LAUNCHER))
        assert len(package) % 8 == 0 and package[-1] == 0
        global PACKAGE_PREFIX
        PACKAGE_PREFIX = prefix
        metadata_length = struct.unpack("<Q", package[self.section_start:self.section_start + 8])[0]
        self.metadata_start = self.section_start + 8
        self.payload_start = self.metadata_start + metadata_length
        self.payload_end = len(package) - 9
        self.metadata = package[self.metadata_start:self.payload_start]
        self.payload = package[self.payload_start:self.payload_end]
        assert embedded_package(self.metadata, self.payload) == package
        assert self.side_payload == self.payload, "both layouts should carry the same payload"
        assert len(zstd_blocks(self.payload)) >= 2, "the payload should span more than one zstd block"

        self.archive = zstd(["-d", "-c"], self.payload)
        header = self.archive[:TAR_BLOCK]
        assert header[156:157] == b"0" and tar_checksum(header) == int(header[148:154], 8)
        first_path = header[:100].split(b"\0")[0].decode()
        first_size = int(header[124:135], 8)
        tree = read_tree(self.input)
        self.original = Original(tree, first_path, self.archive[TAR_BLOCK:TAR_BLOCK + first_size],
                                 entries=len(tree),
                                 declared_bytes=sum(len(v[1]) for v in tree.values() if v[0] == "file"))

    def payload_decodes_to_original(self, payload):
        try:
            return zstd(["-d", "-c"], payload) == self.archive
        except subprocess.CalledProcessError:
            return False


# ---------------------------------------------------------------------------
# Section 1: cuts at every byte.

def cut_cases(fixture):
    cases = []
    package = fixture.embedded
    for length in range(len(package)):
        cases.append(Case("cut package", f"embedded package cut to {length} bytes",
                          lambda n=length: {PACKAGE: package[:n]},
                          extract_forms=READING_PACKAGE, verify_forms=READING_PACKAGE, slot=length))
    # With the package intact the payload is cut: the decoder must see the
    # cut, wherever it falls: extract checks the frame that holds the
    # archive's end marker to its last byte, and verify reads to the end.
    payload = fixture.payload
    for length in range(len(payload)):
        cases.append(Case("cut data file", f"side data file cut to {length} bytes",
                          lambda n=length: {PACKAGE: fixture.side, DATA_FILE: payload[:n]},
                          extract_forms=("incomplete frame", "unpack"), verify_forms=("incomplete frame",),
                          slot=length))
    for length in range(len(payload)):
        cases.append(Case("cut payload", f"embedded payload cut to {length} bytes",
                          lambda n=length: {PACKAGE: embedded_package(fixture.metadata, payload[:n])},
                          extract_forms=("incomplete frame", "unpack"), verify_forms=("incomplete frame",),
                          slot=length + 1))
    return cases


# ---------------------------------------------------------------------------
# Section 2: flipped bytes.

def flip(data, offset, mask):
    changed = bytearray(data)
    changed[offset] ^= mask
    return bytes(changed)


def header_flip_cases(fixture):
    """Each byte of the trailer, the metadata length, the metadata, the
    payload's first 64 bytes and its last 4 (the frame checksum)."""
    f = fixture
    regions = [
        ("metadata length", range(f.section_start, f.metadata_start)),
        ("metadata", range(f.metadata_start, f.payload_start)),
        ("payload start", range(f.payload_start, min(f.payload_start + 64, f.payload_end))),
        ("payload checksum", range(f.payload_end - 4, f.payload_end)),
        ("trailer", range(f.payload_end, len(f.embedded))),
    ]
    everything = READING_PACKAGE + DECODING + READING_ARCHIVE + UNPACKING
    cases = []
    for region, offsets in regions:
        in_payload = region.startswith("payload")
        for offset in offsets:
            for mask_index, mask in enumerate((0xFF, 0x01)):
                def make(offset=offset, mask=mask):
                    return {PACKAGE: flip(f.embedded, offset, mask)}

                def verify_may_pass(files, offset=offset):
                    payload = files[PACKAGE][f.payload_start:f.payload_end]
                    return f.payload_decodes_to_original(payload)

                cases.append(Case("flip header", f"{region} byte {offset} xor {mask:#04x}", make,
                                  extract_forms=everything, verify_forms=everything + ("archive cut",),
                                  tree=EXACT,
                                  verify_may_pass=verify_may_pass if in_payload else "always",
                                  slot=offset + mask_index))
    return cases


def representative_offsets(header):
    """Per field, the first and the last byte of each run of equal bytes:
    the bytes between them make the same change to the same field (a digit
    of a run of zeros, a NUL after the text)."""
    offsets = []
    for field, start, width in TAR_FIELDS:
        run_start = start
        for i in range(start + 1, start + width + 1):
            if i == start + width or header[i] != header[run_start]:
                offsets += [(field, o) for o in sorted({run_start, i - 1})]
                run_start = i
    return offsets


def tar_header_flip_cases(fixture):
    """Bytes of the first tar header, the checksum made to fit again so that
    the change reaches the field it hits (bytes of the checksum field itself
    are flipped as they are). The payload is compressed anew."""
    f = fixture
    header, rest = f.archive[:TAR_BLOCK], f.archive[TAR_BLOCK:]

    def package_with(header):
        return embedded_package(f.metadata, zstd(["-1", "-c"], header + rest))

    cases = []
    for index, (field, offset) in enumerate(representative_offsets(header)):
        for mask_index, mask in enumerate((0xFF, 0x01)):
            def make(offset=offset, mask=mask, field=field):
                changed = flip(header, offset, mask)
                if field != "checksum":
                    changed = with_checksum(changed)
                return {PACKAGE: package_with(changed)}

            # A new size moves every later header: then only containment holds.
            cases.append(Case("flip tar header", f"{field} byte {offset} xor {mask:#04x}", make,
                              extract_forms=READING_ARCHIVE + UNPACKING,
                              verify_forms=READING_ARCHIVE + ("archive cut", "windows names"),
                              tree=CONTAINED if field == "size" else FIRST_ENTRY,
                              verify_may_pass="always", slot=index + mask_index))
    # Left as they are, the checksum catches a change in any other field.
    for index, (field, offset, _) in enumerate(TAR_FIELDS):
        if field != "checksum":
            cases.append(Case("flip tar header", f"{field} byte {offset} xor 0x01, checksum left",
                              lambda offset=offset: {PACKAGE: package_with(flip(header, offset, 0x01))},
                              extract_forms=("checksum mismatch",), verify_forms=("checksum mismatch",),
                              slot=index))
    return cases


# ---------------------------------------------------------------------------
# Section 3: small file systems (full, read-only), mounted in a mount
# namespace of their own so that nothing stays mounted if the test dies.

def run_in_small_file_systems(jobs):
    """Mounts a tmpfs for each job, runs its command, unmounts. Returns one
    result per job."""
    results = []
    for job in jobs:
        os.makedirs(job["mount"], exist_ok=True)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", job["options"], "tmpfs", job["mount"]],
                                 capture_output=True, text=True)
        if mounted.returncode != 0:
            results.append({"mount_error": mounted.stderr.strip()})
            continue
        try:
            result = run(job["argv"], leak_check=True, cwd=job.get("cwd"))
            results.append({"status": result.status, "out": result.out, "err": result.err})
        finally:
            subprocess.run(["umount", job["mount"]], capture_output=True)
    return results


def small_file_system_results(jobs):
    """Runs the jobs in a new mount namespace (with a user namespace when
    not root); as root without namespaces, mounts directly. None when no
    way works."""
    me = os.path.abspath(__file__)
    payload = json.dumps(jobs)
    unshare = ["unshare", "-m"] if os.geteuid() == 0 else ["unshare", "-r", "-m"]
    try:
        done = subprocess.run(unshare + [sys.executable, me, "--in-small-file-systems", payload],
                              capture_output=True, text=True, timeout=RUN_TIMEOUT * len(jobs) + 30)
        if done.returncode == 0:
            results = json.loads(done.stdout)
            if all("mount_error" not in r for r in results):
                return results
    except (OSError, subprocess.TimeoutExpired, ValueError):
        pass
    if os.geteuid() == 0:
        results = run_in_small_file_systems(jobs)
        if all("mount_error" not in r for r in results):
            return results
    return None


def file_system_cases(pelorun, work, fixture):
    """Rows: name, tmpfs options, command, working folder, the exact lines
    expected on standard error, and on standard output (--verbose lists each
    entry as it is begun)."""
    full_input = os.path.join(work, "full-input")
    os.makedirs(full_input)
    with open(os.path.join(full_input, "app.exe"), "wb") as f:
        f.write(PROGRAM)
    with open(os.path.join(full_input, "big.bin"), "wb") as f:
        f.write(os.urandom(4 << 20))  # incompressible: 4 MiB do not fit into 1 MiB
    full_package = os.path.join(work, "full.exe")
    subprocess.run([pelorun, "pack", full_input, "--exec", "app.exe", "-o", full_package, "--launcher",
                    os.path.join(work, "launcher.exe"), "--level", "1"], check=True, capture_output=True)
    small = fixture.embedded_path
    mount = os.path.join(work, "mnt")
    disk_full = "caused by: " + os_error(errno.ENOSPC)
    read_only = "caused by: " + os_error(errno.EROFS)
    rows = [
        ("full, absolute destination", "size=1m", [full_package, f"{mount}/out"], None,
         [f"{EXTRACTION}failed to unpack `{mount}/out/big.bin`"], ""),
        ("full, verbose", "size=1m", [full_package, f"{mount}/out", "--verbose"], None,
         [f"{EXTRACTION}failed to unpack `{mount}/out/big.bin`", disk_full], "app.exe\nbig.bin\n"),
        # The path is given back as it was written on the command line.
        ("full, relative destination with slash", "size=1m", [full_package, "out/", "--verbose"], mount,
         [f"{EXTRACTION}failed to unpack `out/big.bin`", disk_full], "app.exe\nbig.bin\n"),
        ("read-only destination", "ro,size=1m", [small, mount, "--verbose"], None,
         [f"{EXTRACTION}failed to unpack `{mount}/{fixture.original.first_path}`", read_only],
         fixture.original.first_path + "\n"),
        ("read-only parent of the destination", "ro,size=1m", [small, f"{mount}/new", "--verbose"], None,
         # The system's reason is in the line itself, and not repeated.
         [f"{ERROR}Cannot create {mount}/new: {os_error(errno.EROFS)}"], ""),
    ]
    return rows, mount


def check_file_systems(pelorun, work, fixture):
    rows, mount = file_system_cases(pelorun, work, fixture)
    jobs = [{"mount": mount, "options": options, "argv": [pelorun, "extract", *args], "cwd": cwd}
            for _, options, args, cwd, _, _ in rows]
    results = small_file_system_results(jobs)
    if results is None:
        print("small file systems: skipped: cannot mount a small file system")
        return [], 0
    problems = []
    for (name, _, _, _, expected, listed), result in zip(rows, results):
        outcome = Run(result["status"], result["out"], result["err"])
        if bad := ended_badly(outcome):
            problems.append(f"file system / {name}: {bad}; standard error: {outcome.err[-2000:]!r}")
        elif (outcome.status, outcome.out, outcome.err.splitlines()) != (1, listed, expected):
            problems.append(f"file system / {name}: expected status 1, {listed!r} and {expected}, "
                            f"got status {outcome.status}, {outcome.out!r} and {outcome.err.splitlines()}")
    return problems, len(rows)


# ---------------------------------------------------------------------------
# Section 4: missing and misplaced files.

def check_misplaced_files(pelorun, work, fixture):
    base = os.path.join(work, "misplaced")
    os.makedirs(base)

    def place(folder, package=None, data_file=None, data_folder=False, dest=None):
        """Lays out one case: the package, its data file (or a folder in its
        place) and a destination that is a file or a non-empty folder."""
        os.makedirs(folder)
        if package is not None:
            with open(os.path.join(folder, PACKAGE), "wb") as f:
                f.write(package)
        if data_file is not None:
            with open(os.path.join(folder, DATA_FILE), "wb") as f:
                f.write(data_file)
        if data_folder:
            os.makedirs(os.path.join(folder, DATA_FILE))
        if dest == "file":
            with open(os.path.join(folder, DEST), "wb") as f:
                f.write(b"x")
        elif dest == "not empty":
            os.makedirs(os.path.join(folder, DEST))
            with open(os.path.join(folder, DEST, "keep"), "wb") as f:
                f.write(b"x")
        elif dest == "read-only":
            os.makedirs(os.path.join(folder, DEST), mode=0o555)
        return os.path.join(folder, PACKAGE), os.path.join(folder, DEST)

    rows = [
        # name, layout, commands, expected lines (placeholders: {pkg} {dest} {data})
        ("missing package", {}, ("extract", "verify", "list", "inspect"),
         READ + os_error(errno.ENOENT) + "\npelorun: {pkg}: Cannot open: " + os.strerror(errno.ENOENT)),
        ("package is a folder", {"package": None, "data_folder": False, "package_folder": True},
         ("extract", "verify"), READ + os_error(errno.EISDIR)),
        ("side file missing", {"package": fixture.side}, ("extract", "verify"), READ + "Data file not found: {data}"),
        ("side file is a folder", {"package": fixture.side, "data_folder": True}, ("extract", "verify"),
         EXTRACTION + os_error(errno.EISDIR)),
        ("destination is a file", {"package": fixture.embedded, "dest": "file"}, ("extract",),
         ERROR + "{dest} is not a folder"),
        ("destination not empty", {"package": fixture.embedded, "dest": "not empty"}, ("extract",),
         ERROR + "{dest} is not empty; pass --force to extract into it anyway"),
    ]
    if os.geteuid() != 0:  # root reads and writes through any permission
        rows += [
            ("read-only destination", {"package": fixture.embedded, "dest": "read-only"}, ("extract",),
             EXTRACTION + f"failed to unpack `{{dest}}/{fixture.original.first_path}`"),
            ("unreadable package", {"package": fixture.embedded, "package_mode": 0}, ("extract", "verify"),
             READ + os_error(errno.EACCES) + "\npelorun: {pkg}: Cannot open: " + os.strerror(errno.EACCES)),
        ]
    problems, runs = [], 0
    for index, (name, layout, commands, expected) in enumerate(rows):
        folder = os.path.join(base, str(index))
        package_folder = layout.pop("package_folder", False)
        package_mode = layout.pop("package_mode", None)
        package, dest = place(folder, **layout)
        if package_folder:
            os.makedirs(package)
        if package_mode is not None:
            os.chmod(package, package_mode)
        line = expected.format(pkg=package, dest=dest, data=os.path.join(folder, DATA_FILE))
        for command in commands:
            argv = [pelorun, command, package] + ([dest] if command == "extract" else [])
            result = run(argv, leak_check=True)
            runs += 1
            if bad := ended_badly(result):
                problems.append(f"misplaced / {name} / {command}: {bad}; standard error: {result.err[-2000:]!r}")
            elif (result.status, result.out, result.err) != (1, "", line + "\n"):
                problems.append(f"misplaced / {name} / {command}: expected status 1 and {line!r}, "
                                f"got status {result.status}, {result.out!r} and {result.err!r}")
    return problems, runs


# ---------------------------------------------------------------------------

def summarize(section, outcomes, seconds, runs):
    counts = {}
    for outcome in outcomes:
        for command, status, name in outcome.keys:
            key = f"{command} {status}" + (f" {name}" if name else "")
            counts[key] = counts.get(key, 0) + 1
    histogram = ", ".join(f"{k}: {v}" for k, v in sorted(counts.items()))
    print(f"{section}: {len(outcomes)} cases, {runs} runs, {seconds:.1f} s ({histogram})", flush=True)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--in-small-file-systems":
        print(json.dumps(run_in_small_file_systems(json.loads(sys.argv[2]))))
        return 0
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("pelorun", help="the pelorun program")
    parser.add_argument("work", help="a scratch folder; emptied first")
    parser.add_argument("--every", type=int, default=1, metavar="N",
                        help="run only every Nth case of each sweep (for the sanitizer build, where a run "
                             "costs about five times as much)")
    arguments = parser.parse_args()
    pelorun, work = os.path.abspath(arguments.pelorun), os.path.abspath(arguments.work)
    if shutil.which("zstd") is None:
        print("package faults: the zstd program is needed to take the payload apart", file=sys.stderr)
        return 1
    remove_tree(work)
    os.makedirs(work)
    started = time.monotonic()
    fixture = Fixture(pelorun, work)
    harness = Harness(pelorun, work, fixture.original)
    print(f"package: {len(fixture.embedded)} bytes, payload {len(fixture.payload)} bytes in "
          f"{len(zstd_blocks(fixture.payload))} zstd blocks", flush=True)

    problems = []
    everything = []
    sections = {}
    for case in cut_cases(fixture) + header_flip_cases(fixture) + tar_header_flip_cases(fixture):
        if case.slot % arguments.every == 0:
            sections.setdefault(case.section, []).append(case)
    for section, cases in sections.items():
        begun, runs_before = time.monotonic(), harness.runs
        outcomes = harness.run_cases(cases)
        summarize(section, outcomes, time.monotonic() - begun, harness.runs - runs_before)
        everything += outcomes
        problems += [p for o in outcomes for p in o.problems]

    # Once more, with the leak checker, one case of each outcome.
    begun, runs_before = time.monotonic(), harness.runs
    representatives = {}
    for outcome in everything:
        for key in outcome.keys:
            representatives.setdefault(key, outcome.case)
    unique = list({id(c): c for c in representatives.values()}.values())
    outcomes = harness.run_cases(unique, leak_check=True)
    summarize("leak check", outcomes, time.monotonic() - begun, harness.runs - runs_before)
    problems += [p for o in outcomes for p in o.problems]

    begun = time.monotonic()
    found, runs = check_file_systems(pelorun, work, fixture)
    problems += found
    if runs:
        print(f"small file systems: {runs} runs, {time.monotonic() - begun:.1f} s", flush=True)
    begun = time.monotonic()
    found, runs = check_misplaced_files(pelorun, work, fixture)
    problems += found
    print(f"missing and misplaced files: {runs} runs, {time.monotonic() - begun:.1f} s", flush=True)

    if read_tree(fixture.input) != fixture.original.tree:
        problems.append("the packed folder changed")
    print(f"total: {time.monotonic() - started:.1f} s")
    for problem in problems[:50]:
        print("FAIL:", problem)
    if len(problems) > 50:
        print(f"... and {len(problems) - 50} more")
    if problems:
        return 1
    remove_tree(work)  # a failure keeps everything for a look
    return 0


if __name__ == "__main__":
    sys.exit(main())
