#!/usr/bin/env python3
"""Differential check of the unpacker against GNU tar.

Valid archives made by GNU tar are mutated (bytes flipped, cut, entries
spliced in from other archives, header fields rewritten with the checksum
fixed or not), packed into a package, and each case is unpacked twice: by
`pelorun extract` and by GNU tar, into scratch directories. Whenever
`pelorun extract` succeeds, every entry it wrote must match what GNU tar
wrote at the same path: the same kind, the same content for a file, the
same target for a symbolic link. A disagreement is accepted only when one
of the rules below explains it; any other fails the run, and the case is
kept (with --keep) for a look.

Where `pelorun extract` fails, nothing is compared; the run counts those
cases by our error text, and those where GNU tar succeeded, for the record.
"""

import argparse
import collections
import os
import random
import re
import shutil
import stat
import struct
import subprocess
import sys
import tempfile

BLOCK = 512
END = b"\0" * (2 * BLOCK)

# Why the two may disagree: the unpacking rules differ from GNU tar's here.
RULES = {
    "windows_path_reading":
        "an entry name is read the Windows way: '\\' separates, and drive, UNC and device prefixes are dropped",
    "gnu_tar_delays_links":
        "GNU tar holds back a link whose target is absolute or has '..' as a placeholder until the end, so "
        "entries through it fail there; the unpacker follows a link that stays inside the destination",
    "device_or_fifo_as_file":
        "devices and FIFOs are written as plain files",
    "gnu_only_kind":
        "GNU tar's own entry kinds (D dumpdir, V volume label, M continuation, N old long names) "
        "are plain files to the unpacker",
    "pax_global_ignored":
        "pax global headers are not applied to later entries",
    "gnu_tar_skipped_header":
        "GNU tar refused a header that the unpacker reads (a number field, a type or a pax record it "
        "does not accept) and went on with the next block",
    "hard_link_to_link":
        "a hard link whose source is a symbolic link links the symbolic link itself",
    "gnu_tar_refused_entry":
        "GNU tar refused an entry that the unpacker writes inside the destination (GNU tar's own "
        "message is given)",
    "trailing_slash_directory":
        "an entry of a file kind whose name ends in '/' is a folder only in a header that is not POSIX ustar "
        "(old tar programs marked folders so); GNU tar decides by its own rules (a file, or a folder)",
    "parents_of_metadata_entry":
        "the parent folders of every entry are made before its kind is looked at, also for an entry that "
        "then writes nothing (a pax global header, or a metadata kind in a header read the old way)",
    "metadata_kind_needs_magic":
        "a GNU long name or pax header in a header without the ustar or GNU magic is an old-style entry that "
        "writes nothing, so it does not name the entry after it; GNU tar goes by the type alone",
    "link_data_skipped":
        "a link entry's declared size is skipped as its data, as for any entry; GNU tar lists it so but, "
        "when extracting, reads those blocks as headers",
    "directory_data_skipped":
        "a directory entry's declared size is skipped as its data, as for any entry; GNU tar reads the next "
        "header right after a directory's header",
    "long_name_by_size":
        "a GNU long name is as long as its entry's declared size says; GNU tar reads it on to the first NUL in "
        "the blocks that hold it",
    "replaced_entry":
        "an entry took the place of an earlier one with the same name, and GNU tar kept the earlier one",
}

# GNU tar's messages that mean it wrote an entry differently or not at all,
# and the rule each belongs to. Matched against "tar: NAME: MESSAGE" lines.
GNU_TAR_MESSAGES = [
    (re.compile(r"Cannot (open|mkdir|create symlink to .*|hard link to .*): Not a directory"), "gnu_tar_delays_links"),
    (re.compile(r"Cannot (open|mkdir): (File exists|Is a directory)"), "replaced_entry"),
    (re.compile(r"Cannot hard link to .*"), "gnu_tar_refused_entry"),
    (re.compile(r"Cannot (open|mkdir|create symlink to .*): No such file or directory"), "gnu_tar_refused_entry"),
    (re.compile(r"Cannot (open|mkdir|create symlink to .*): File name too long"), "gnu_tar_refused_entry"),
]


# --- archives ------------------------------------------------------------------

def octal(value, length):
    return b"%0*o\0" % (length - 1, value)


def fix_checksum(block):
    block = bytearray(block)
    block[148:156] = b" " * 8
    block[148:156] = b"%06o\0 " % sum(block)
    return bytes(block)


def parse_number(field):
    if field and field[0] & 0x80:
        return int.from_bytes(field[1:] if len(field) == 8 else field[-8:], "big")
    text = field.split(b"\0", 1)[0].strip()
    try:
        return int(text, 8) if text else 0
    except ValueError:
        return None


def headers_of(archive):
    """Offsets of the header blocks, read the plain way (no sparse maps)."""
    offsets = []
    position = 0
    while position + BLOCK <= len(archive):
        block = archive[position:position + BLOCK]
        if block == b"\0" * BLOCK:
            break
        size = parse_number(block[124:136])
        if size is None or size > len(archive):
            break
        offsets.append(position)
        position += BLOCK + (size + BLOCK - 1) // BLOCK * BLOCK
    return offsets


def entry_at(archive, offset):
    """The header at `offset` with its data and padding."""
    size = parse_number(archive[offset + 124:offset + 136]) or 0
    return archive[offset:offset + BLOCK + (size + BLOCK - 1) // BLOCK * BLOCK]


def pax_value(data, key):
    for line in data.split(b"\n"):
        match = re.match(rb"(\d+) ([^=]*)=(.*)", line, re.S)
        if match and match.group(2) == key:
            return match.group(3)
    return None


def entries_of(archive):
    """(name, type, link name) of each entry, with GNU long names and pax
    records folded in, and the index of its header among all header blocks;
    as far as the headers can be read."""
    result = []
    long_name = long_link = pax = None
    for index, offset in enumerate(headers_of(archive)):
        block = archive[offset:offset + BLOCK]
        type_flag = block[156:157]
        size = parse_number(block[124:136]) or 0
        data = archive[offset + BLOCK:offset + BLOCK + size]
        if type_flag == b"L":
            long_name = data.rstrip(b"\0")
            continue
        if type_flag == b"K":
            long_link = data.rstrip(b"\0")
            continue
        if type_flag == b"x":
            pax = data
            continue
        name = block[0:100].split(b"\0", 1)[0]
        if block[257:263] == b"ustar\0":
            prefix = block[345:500].split(b"\0", 1)[0]
            if prefix:
                name = prefix + b"/" + name
        link = block[157:257].split(b"\0", 1)[0]
        if pax is not None:
            name = pax_value(pax, b"path") or name
            link = pax_value(pax, b"linkpath") or link
        if long_name is not None:
            name = long_name
        if long_link is not None:
            link = long_link
        result.append(((name, type_flag, link), index))
        long_name = long_link = pax = None
    return result


def raw_headers(archive):
    """(name, type, size, whether it has the ustar or GNU magic) of every
    header block, nothing folded."""
    return [(archive[o:o + 100].split(b"\0", 1)[0], archive[o + 156:o + 157], parse_number(archive[o + 124:o + 136]),
             archive[o + 257:o + 265] in (b"ustar\x0000", b"ustar  \0")) for o in headers_of(archive)]


def windows_components(name):
    """The path the unpacker makes of an entry name, or None when left out."""
    text = name.decode("utf-8", "surrogateescape")
    prefix = re.match(r"^([A-Za-z]:|[\\/]{2}[?.][\\/][^\\/]*(?:[\\/][^\\/]*)?|[\\/]{2}[^\\/?.][^\\/]*[\\/][^\\/]+)",
                      text)
    if prefix:
        text = text[prefix.end():]
    parts = [p for p in re.split(r"[\\/]", text) if p not in ("", ".")]
    if ".." in parts:
        return None
    return "/".join(parts)


def gnu_components(name):
    text = name.decode("utf-8", "surrogateescape")
    parts = [p for p in text.split("/") if p not in ("", ".")]
    if ".." in parts:
        return None
    return "/".join(parts)


# --- the base archives -------------------------------------------------------------

def make_tree(root, variant):
    os.makedirs(os.path.join(root, "app", "lib", "deep"))
    os.makedirs(os.path.join(root, "docs"))
    files = {
        "app/run.exe": b"MZ" + bytes(range(256)) * 3,
        "app/lib/a.dll": b"library a\n" * 40,
        "app/lib/deep/b.txt": b"b" * 700,
        "docs/readme.txt": b"read me\n",
        "docs/empty": b"",
        "top.txt": b"top level\n",
    }
    if variant == "long":
        files["docs/" + "long_name_" * 12] = b"a long name\n"
        files["app/lib/deep/" + "x" * 90 + "/file"] = b"deep and long\n"
    for path, data in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)
    os.symlink("a.dll", os.path.join(root, "app", "lib", "alias.dll"))
    os.symlink("../docs", os.path.join(root, "app", "docs_link"))
    os.symlink("deep", os.path.join(root, "app", "lib", "deep_link"))
    os.link(os.path.join(root, "top.txt"), os.path.join(root, "docs", "top_hard.txt"))
    if variant == "sparse":
        with open(os.path.join(root, "sparse.bin"), "wb") as f:
            f.write(b"head")
            f.seek(6000)
            f.write(b"tail")


def base_archives(work):
    archives = {}
    for variant, formats in (("plain", ("gnu", "pax", "ustar")), ("long", ("gnu", "pax")), ("sparse", ("gnu",))):
        tree = os.path.join(work, "tree_" + variant)
        make_tree(tree, variant)
        for fmt in formats:
            path = os.path.join(work, "base_%s_%s.tar" % (variant, fmt))
            options = ["--sparse"] if variant == "sparse" else []
            subprocess.run(["tar", "-cf", path, "--format=" + fmt, "--owner=0", "--group=0", "--numeric-owner",
                            "--sort=name", "--mtime=@1700000000"] + options + ["-C", tree, "."],
                           check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            data = open(path, "rb").read()
            body = data.rstrip(b"\0")
            archives["%s_%s" % (variant, fmt)] = body + b"\0" * (-len(body) % BLOCK) + END
    return archives


# --- mutations -----------------------------------------------------------------------

INTERESTING_NAMES = [b"../escape", b"/abs/file", b"a/../../b", b"./x", b"x/", b"C:\\drive", b"a\\b\\c",
                     b"app", b"app/lib", b"top.txt", b"app/docs_link/new", b"app/lib/deep_link/new",
                     b"docs/top_hard.txt", b"", b".", b"..", b"app/lib/alias.dll/x", b"//server/share/x"]
INTERESTING_LINKS = [b"top.txt", b"../escape", b"/etc", b".", b"..", b"app/lib", b"app/lib/alias.dll",
                     b"docs", b"missing", b"/", b"app/docs_link/readme.txt", b""]
TYPES = b"0125673LKxgSDVMN\0"


class Mutator:
    def __init__(self, rng, archives):
        self.rng = rng
        self.archives = list(archives.values())

    def header(self, archive):
        offsets = headers_of(archive)
        return self.rng.choice(offsets) if offsets else None

    def rewrite(self, archive, offset, field_offset, value, fix=True):
        block = bytearray(archive[offset:offset + BLOCK])
        block[field_offset:field_offset + len(value)] = value
        block = fix_checksum(block) if fix else bytes(block)
        return archive[:offset] + block + archive[offset + BLOCK:]

    def flip(self, archive):
        if not archive:
            return archive
        offset = self.header(archive)
        if offset is None or self.rng.random() < 0.2:
            position = self.rng.randrange(len(archive))
        else:
            # Mostly the fields that matter: name, mode, size, type, link, magic.
            field = self.rng.choice([(0, 100), (100, 8), (124, 12), (156, 1), (157, 100), (257, 8), (345, 155)])
            position = offset + field[0] + self.rng.randrange(field[1])
        value = self.rng.choice([self.rng.randrange(256), archive[position] ^ (1 << self.rng.randrange(8)),
                                 0, ord("/"), ord("."), ord("\\")])
        mutated = archive[:position] + bytes([value]) + archive[position + 1:]
        if offset is not None and self.rng.random() < 0.7:
            start = position - position % BLOCK
            if start in headers_of(archive):
                mutated = mutated[:start] + fix_checksum(mutated[start:start + BLOCK]) + mutated[start + BLOCK:]
        return mutated

    def cut(self, archive):
        if self.rng.random() < 0.5:
            return archive[:self.rng.randrange(len(archive) // BLOCK + 1) * BLOCK]
        return archive[:self.rng.randrange(len(archive) + 1)]

    def splice(self, archive):
        donor = self.rng.choice(self.archives)
        donor_offset = self.header(donor)
        if donor_offset is None:
            return archive
        piece = entry_at(donor, donor_offset)
        offsets = headers_of(archive) + [len(archive.rstrip(b"\0")) // BLOCK * BLOCK]
        at = self.rng.choice(offsets)
        return archive[:at] + piece + archive[at:]

    def duplicate(self, archive):
        offset = self.header(archive)
        if offset is None:
            return archive
        piece = entry_at(archive, offset)
        end = len(archive.rstrip(b"\0"))
        end += -end % BLOCK
        return archive[:end] + piece + archive[end:]

    def set_text_field(self, archive, field, interesting):
        """A name-like field (100 bytes at `field`) set to an interesting text
        or to the name of another entry."""
        offset = self.header(archive)
        if offset is None:
            return archive
        texts = interesting + [name for (name, _, _), _ in entries_of(archive) if len(name) < 100]
        text = self.rng.choice(texts)[:99]
        return self.rewrite(archive, offset, field, text.ljust(100, b"\0"), self.rng.random() < 0.9)

    def set_name(self, archive):
        return self.set_text_field(archive, 0, INTERESTING_NAMES)

    def set_type(self, archive):
        offset = self.header(archive)
        if offset is None:
            return archive
        return self.rewrite(archive, offset, 156, bytes([self.rng.choice(TYPES)]), self.rng.random() < 0.9)

    def set_link(self, archive):
        return self.set_text_field(archive, 157, INTERESTING_LINKS)

    def set_size(self, archive):
        offset = self.header(archive)
        if offset is None:
            return archive
        size = parse_number(archive[offset + 124:offset + 136]) or 0
        new = self.rng.choice([0, 1, size // 2, size + 1, size + BLOCK, 1 << 33, self.rng.randrange(4096)])
        field = octal(new, 12) if new < 8 ** 11 else b"\x80" + b"\0" * 3 + new.to_bytes(8, "big")
        return self.rewrite(archive, offset, 124, field, self.rng.random() < 0.9)

    def set_mode(self, archive):
        offset = self.header(archive)
        if offset is None:
            return archive
        return self.rewrite(archive, offset, 100, octal(self.rng.choice([0, 0o444, 0o555, 0o700, 0o7777]), 8))

    def mutate(self, archive):
        operations = [self.flip, self.flip, self.cut, self.splice, self.duplicate, self.set_name, self.set_name,
                      self.set_type, self.set_link, self.set_size, self.set_mode]
        steps = []
        for _ in range(self.rng.choice([1, 1, 2, 3])):
            operation = self.rng.choice(operations)
            archive = operation(archive)
            steps.append(operation.__name__)
        return archive, steps


# --- one case ------------------------------------------------------------------------

LAUNCHER_STUB = b"MZ" + b"\x90" * 62


def package_of(archive):
    payload = subprocess.run(["zstd", "-q", "-c", "-1"], input=archive, check=True, stdout=subprocess.PIPE).stdout
    metadata = b'{"exec":"app/run.exe","args":[],"uncompressed_size":%d}' % len(archive)
    section = struct.pack("<Q", len(metadata)) + metadata + payload
    return LAUNCHER_STUB + section + struct.pack("<Q", len(section)) + b"\0"


def describe(path):
    """Kind and content of what is at `path` (links not followed)."""
    try:
        status = os.lstat(path)
    except OSError:
        return ("missing", None)
    if stat.S_ISLNK(status.st_mode):
        return ("symlink", os.readlink(os.fsencode(path)))
    if stat.S_ISDIR(status.st_mode):
        return ("directory", None)
    if stat.S_ISREG(status.st_mode):
        with open(path, "rb") as f:
            return ("file", f.read())
    return ("other", stat.S_IFMT(status.st_mode))


def walk(root):
    """Every path below `root`, relative, links not followed."""
    paths = []
    for directory, names, files in os.walk(root):
        for name in names + files:
            paths.append(os.path.relpath(os.path.join(directory, name), root))
    return sorted(paths)


def gnu_tar_messages(stderr):
    """(name, message) for each "tar: NAME: MESSAGE" line."""
    result = []
    for line in stderr.decode("utf-8", "replace").splitlines():
        match = re.match(r"tar: (.*?): (.*)$", line)
        if match:
            result.append((match.group(1), match.group(2)))
    return result


class Case:
    def __init__(self, ours, theirs, archive, stderr):
        self.ours = ours
        self.theirs = theirs
        self.archive = archive
        positioned = entries_of(archive)
        self.entries = [entry for entry, _ in positioned]
        self.positions = [index for _, index in positioned]
        self.headers = raw_headers(archive)
        self.messages = gnu_tar_messages(stderr)
        self.stderr = stderr.decode("utf-8", "replace")

    def entries_reaching(self, path):
        """The entries whose name the unpacker turned into `path`, directly or
        through links inside the destination."""
        target = os.path.realpath(os.path.join(self.ours, path))
        found = []
        self.last_position = None
        for (name, type_flag, link), position in zip(self.entries, self.positions):
            ours_path = windows_components(name)
            if ours_path is None or ours_path == "":
                continue
            full = os.path.join(self.ours, ours_path)
            if ours_path == path or os.path.realpath(full) == target:
                found.append((name, type_flag, link, ours_path))
                self.last_position = position
        return found

    def header_before(self, wanted):
        """Whether a header for which `wanted(type, size, magic)` holds comes
        before the last entry that reached the path last looked at (anywhere,
        when no entry reached it)."""
        for index, (_, type_flag, size, magic) in enumerate(self.headers):
            if self.last_position is not None and index >= self.last_position:
                break
            if wanted(type_flag, size, magic):
                return True
        return False

    def long_name_cut_short(self):
        """Whether a GNU long name or link name before the entry last looked
        at ends, by its declared size, before the NUL that ends its text."""
        for index, offset in enumerate(headers_of(self.archive)):
            if self.last_position is not None and index >= self.last_position:
                break
            block = self.archive[offset:offset + BLOCK]
            size = parse_number(block[124:136])
            if block[156:157] not in (b"L", b"K") or not size:
                continue
            data = self.archive[offset + BLOCK:offset + BLOCK + (size + BLOCK - 1) // BLOCK * BLOCK]
            if data[size - 1:size] != b"\0" and data[size:size + 1] not in (b"", b"\0"):
                return True
        return False

    def explain(self, path, ours_state, theirs_state):
        """The rule that explains a disagreement at `path`, or None."""
        reaching = self.entries_reaching(path)
        position = self.last_position
        for name, type_flag, link in self.entries:
            ours_path = windows_components(name)
            if ours_path is None or not (ours_path == path or ours_path.startswith(path + "/")):
                continue
            if gnu_components(name) != ours_path and ("\\" in name.decode("latin-1") or b":" in name[:3]
                                                      or name.startswith(b"//")):
                return "windows_path_reading"
        if self.header_before(lambda t, size, magic: t in (b"L", b"K", b"x") and not magic):
            return "metadata_kind_needs_magic"
        if self.header_before(lambda t, size, magic: t in (b"1", b"2") and size):
            return "link_data_skipped"
        if self.header_before(lambda t, size, magic: t == b"5" and size):
            return "directory_data_skipped"
        if self.long_name_cut_short():
            return "long_name_by_size"
        if ours_state[0] == "file" and theirs_state[0] == "other":
            if any(t in (b"3", b"4", b"6") for _, t, _, _ in reaching):
                return "device_or_fifo_as_file"
        if any(t in (b"D", b"V", b"M", b"N") for _, t, _, _ in reaching):
            return "gnu_only_kind"
        if {ours_state[0], theirs_state[0]} == {"directory", "file"} or ours_state[0] == "directory":
            if any(name.endswith(b"/") and t != b"5" for name, t, _, _ in reaching):
                return "trailing_slash_directory"
        if ours_state[0] == "directory":
            for name, type_flag, _, _ in self.headers:
                inside = windows_components(name)
                if type_flag in (b"g", b"x", b"L", b"K") and inside and inside.startswith(path + "/"):
                    return "parents_of_metadata_entry"
        # GNU tar puts a held-back link in place at the end, also over a later
        # entry of the same name and at hard links to its placeholder.
        if theirs_state[0] == "symlink":
            target = theirs_state[1]
            if (target.startswith(b"/") or b".." in target.split(b"/")) and any(
                    t == b"2" and link == target for _, t, link in self.entries):
                return "gnu_tar_delays_links"
        # A disagreement above this path explains this one.
        parts = path.split("/")
        for i in range(1, len(parts)):
            above = "/".join(parts[:i])
            ours_above = describe(os.path.join(self.ours, above))
            theirs_above = describe(os.path.join(self.theirs, above))
            if ours_above != theirs_above and not (ours_above[0] == theirs_above[0] == "directory"):
                rule = self.explain(above, ours_above, theirs_above)
                self.last_position = position
                if rule:
                    return rule
                # GNU tar left a placeholder file where a link goes, or the link itself.
                if ours_above[0] == "directory" and theirs_above[0] in ("symlink", "file"):
                    return "gnu_tar_delays_links"
        for name, type_flag, link, ours_path in reaching:
            shown = name.decode("utf-8", "replace")
            for message_name, message in self.messages:
                if message_name.lstrip("/") != shown.lstrip("/") and message_name != gnu_components(name):
                    continue
                for pattern, rule in GNU_TAR_MESSAGES:
                    if pattern.search(message):
                        return rule
            if type_flag == b"1" and ours_state[0] == "symlink":
                return "hard_link_to_link"
        if self.header_before(lambda t, size, magic: t == b"g"):
            return "pax_global_ignored"
        if "Skipping to next header" in self.stderr or any(
                "Unknown file type" in message or "Malformed" in message or "Archive base-64" in message
                or "Ignoring unknown extended header keyword" in message for _, message in self.messages):
            return "gnu_tar_skipped_header"
        if len(reaching) > 1 and theirs_state[0] != "missing":
            return "replaced_entry"
        return None


def run_case(archive, pelorun, scratch):
    case_dir = os.path.join(scratch, "case")
    if os.path.exists(case_dir):
        subprocess.run(["chmod", "-R", "u+rwx", case_dir], stderr=subprocess.DEVNULL)
        shutil.rmtree(case_dir)
    os.makedirs(case_dir)
    tar_path = os.path.join(case_dir, "archive.tar")
    package_path = os.path.join(case_dir, "package.exe")
    ours = os.path.join(case_dir, "ours")
    theirs = os.path.join(case_dir, "theirs")
    os.makedirs(theirs)
    with open(tar_path, "wb") as f:
        f.write(archive)
    with open(package_path, "wb") as f:
        f.write(package_of(archive))
    try:
        our_run = subprocess.run([pelorun, "extract", package_path, ours], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, timeout=60)
    except subprocess.TimeoutExpired:
        return {"ours": "hang", "theirs": None, "disagreements": [("", "pelorun extract hung", None)]}
    if our_run.returncode not in (0, 1):
        return {"ours": "crash %d" % our_run.returncode, "theirs": None,
                "disagreements": [("", "pelorun extract exited with %d: %s" % (
                    our_run.returncode, our_run.stderr.decode("utf-8", "replace")), None)]}
    try:
        their_run = subprocess.run(["tar", "-xf", tar_path, "-C", theirs, "--no-same-owner",
                                    "--no-same-permissions", "--warning=no-timestamp"],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        their_status = their_run.returncode
        their_stderr = their_run.stderr
    except subprocess.TimeoutExpired:
        their_status, their_stderr = "hang", b""
    result = {"ours": our_run.returncode, "theirs": their_status,
              "our_error": our_run.stderr.decode("utf-8", "replace").strip(), "disagreements": []}
    if our_run.returncode != 0:
        return result
    case = Case(ours, theirs, archive, their_stderr)
    for path in walk(ours):
        ours_state = describe(os.path.join(ours, path))
        theirs_state = describe(os.path.join(theirs, path))
        if ours_state == theirs_state:
            continue
        if ours_state[0] == "directory" and theirs_state[0] == "directory":
            continue
        rule = case.explain(path, ours_state, theirs_state)
        what = "ours %s, GNU tar %s" % (ours_state[0], theirs_state[0])
        if ours_state[0] == theirs_state[0]:
            what = "%s differs (%s)" % ("target" if ours_state[0] == "symlink" else "content", ours_state[0])
        result["disagreements"].append((path, what, rule))
    result["stderr"] = case.stderr
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--pelorun", required=True)
    parser.add_argument("--cases", type=int, default=300)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--keep", help="a folder to keep the cases with unexplained disagreements in")
    parser.add_argument("--verbose", action="store_true", help="print every disagreement")
    parser.add_argument("--only", type=int, action="append", help="run only this case (the same mutations as in "
                        "the whole run); may be repeated")
    args = parser.parse_args()

    rng = random.Random(args.seed)
    counts = collections.Counter()
    rules = collections.Counter()
    our_errors = collections.Counter()
    unexplained = []
    with tempfile.TemporaryDirectory(prefix="pelorun-differential-") as work:
        archives = base_archives(work)
        mutator = Mutator(rng, archives)
        names = sorted(archives)
        for index in range(args.cases):
            base = names[index % len(names)]
            archive, steps = mutator.mutate(archives[base])
            if args.only and index not in args.only:
                continue
            result = run_case(archive, args.pelorun, work)
            counts["cases"] += 1
            if result["ours"] == 0:
                counts["ours succeeded"] += 1
                if result["theirs"] == 0:
                    counts["both succeeded"] += 1
            else:
                counts["ours failed"] += 1
                if result["theirs"] == 0:
                    counts["ours failed, GNU tar succeeded"] += 1
                    error = result.get("our_error", "")
                    error = "".join(c if c.isprintable() else "?" for c in error)
                    our_errors[re.sub(r"`[^`]*`|\d+", "_", error)[:90]] += 1
            for path, what, rule in result["disagreements"]:
                if rule and args.only:
                    rule = None  # keep the case for a look
                if rule:
                    rules[rule] += 1
                    if args.verbose:
                        print("case %d (%s, %s): %s: %s [%s]" % (index, base, "+".join(steps), path, what, rule))
                    continue
                unexplained.append((index, base, steps, path, what))
                print("case %d (%s, %s): UNEXPLAINED at %s: %s" % (index, base, "+".join(steps), path, what))
                if args.keep or args.only:
                    kept = os.path.join(args.keep or ".", "case-%d-%d" % (args.seed, index))
                    if not os.path.exists(kept):
                        shutil.copytree(os.path.join(work, "case"), kept, symlinks=True)
                        with open(os.path.join(kept, "gnu-tar-stderr.txt"), "w") as f:
                            f.write(result.get("stderr", ""))

    print("differential: %d cases (seed %d): pelorun extract succeeded in %d (GNU tar too in %d), failed in %d "
          "(GNU tar succeeded in %d of those)" % (counts["cases"], args.seed, counts["ours succeeded"],
                                                  counts["both succeeded"], counts["ours failed"],
                                                  counts["ours failed, GNU tar succeeded"]))
    for rule, count in rules.most_common():
        print("  %5d explained by %s: %s" % (count, rule, RULES[rule]))
    if our_errors:
        print("  where only GNU tar succeeded, our errors were:")
        for error, count in our_errors.most_common(8):
            print("  %5d %s" % (count, error))
    if unexplained:
        print("differential: %d unexplained disagreements" % len(unexplained))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
