#!/usr/bin/env python3
"""Draws the Pelorun icon and writes it as an ICO file (standard library only).

The design is our own: a rounded teal tile with a white compass ring and a
two-coloured needle. Every size is rendered from the same shapes with 4 x 4
supersampling, so small sizes stay crisp without hand-made bitmaps.

The ICO holds six 32-bit images: 16, 32 and 48 pixels as BMP entries (what
every icon reader understands), 64, 128 and 256 pixels as PNG entries (which
keeps the file small).

    python3 res/make_icon.py res/pelorun.ico
"""

import math
import struct
import sys
import zlib

SIZES = (16, 32, 48, 64, 128, 256)
PNG_FROM = 64
SAMPLES = 4

TILE_TOP = (0x22, 0x9A, 0xB8)
TILE_BOTTOM = (0x0B, 0x4F, 0x6C)
RING = (0xF4, 0xF7, 0xF8)
NEEDLE_NORTH = (0xF2, 0x9E, 0x38)
NEEDLE_SOUTH = (0xE6, 0xEC, 0xEF)
HUB = (0x0B, 0x4F, 0x6C)


def inside_rounded_square(x, y, inset, radius):
    """Whether (x, y) in the unit square lies in the rounded square."""
    lo, hi = inset + radius, 1.0 - inset - radius
    dx = max(lo - x, 0.0, x - hi)
    dy = max(lo - y, 0.0, y - hi)
    return dx * dx + dy * dy <= radius * radius and inset <= x <= 1.0 - inset and inset <= y <= 1.0 - inset


def inside_diamond(x, y, cx, cy, half_width, half_height):
    return abs(x - cx) / half_width + abs(y - cy) / half_height <= 1.0


def colour_at(x, y):
    """The RGBA colour of the design at a point of the unit square."""
    if not inside_rounded_square(x, y, 0.04, 0.2):
        return (0, 0, 0, 0)
    t = (y - 0.04) / 0.92
    colour = tuple(round(a + (b - a) * t) for a, b in zip(TILE_TOP, TILE_BOTTOM))
    distance = math.hypot(x - 0.5, y - 0.5)
    if 0.30 <= distance <= 0.36:
        colour = RING
    # The needle leans a little, as a compass needle at rest would.
    angle = math.radians(20)
    rx = (x - 0.5) * math.cos(angle) + (y - 0.5) * math.sin(angle) + 0.5
    ry = -(x - 0.5) * math.sin(angle) + (y - 0.5) * math.cos(angle) + 0.5
    if inside_diamond(rx, ry, 0.5, 0.5, 0.085, 0.30):
        colour = NEEDLE_NORTH if ry < 0.5 else NEEDLE_SOUTH
    if distance <= 0.04:
        colour = HUB
    return colour + (255,)


def render(size):
    """Rows of (r, g, b, a) tuples, top row first, straight (not premultiplied) alpha."""
    rows = []
    step = 1.0 / (size * SAMPLES)
    for py in range(size):
        row = []
        for px in range(size):
            total = [0, 0, 0, 0]
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    r, g, b, a = colour_at((px * SAMPLES + sx + 0.5) * step, (py * SAMPLES + sy + 0.5) * step)
                    total[0] += r * a
                    total[1] += g * a
                    total[2] += b * a
                    total[3] += a
            alpha = total[3]
            if alpha == 0:
                row.append((0, 0, 0, 0))
            else:
                row.append((round(total[0] / alpha), round(total[1] / alpha), round(total[2] / alpha),
                            round(alpha / (SAMPLES * SAMPLES))))
        rows.append(row)
    return rows


def png_bytes(rows):
    size = len(rows)
    raw = b"".join(b"\x00" + bytes(c for pixel in row for c in pixel) for row in rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def bmp_bytes(rows):
    """A DIB as ICO entries store it: double height, bottom-up BGRA, then an AND mask."""
    size = len(rows)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = b"".join(bytes((b, g, r, a)) for row in reversed(rows) for (r, g, b, a) in row)
    mask_stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(rows):
        bits = bytearray(mask_stride)
        for x, (_, _, _, a) in enumerate(row):
            if a == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    return header + pixels + bytes(mask)


def ico_bytes():
    images = []
    for size in SIZES:
        rows = render(size)
        images.append((size, png_bytes(rows) if size >= PNG_FROM else bmp_bytes(rows)))
    directory = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries = b""
    for size, data in images:
        dimension = 0 if size == 256 else size  # 0 stands for 256
        entries += struct.pack("<BBBBHHII", dimension, dimension, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return directory + entries + b"".join(data for _, data in images)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_icon.py OUTPUT.ico")
    with open(sys.argv[1], "wb") as output:
        output.write(ico_bytes())


if __name__ == "__main__":
    main()
