#!/usr/bin/env python3
"""Draws the application icon set into icons/.

Two interlocking rings, teal on the left and amber on the right, each with a
dot at its centre, on a transparent ground. Edges are anti-aliased by
supersampling and the whole picture is kept slightly translucent, so no pixel
is fully opaque. Only the standard library is used, so the set can be redrawn
anywhere: run `python3 tools/make_icons.py` from the repository root and commit
the files it writes. The output is byte-for-byte deterministic.
"""

import math
import struct
import sys
import zlib
from pathlib import Path

TEAL = (20, 163, 150)
AMBER = (245, 164, 28)
# Highest alpha any pixel may reach (out of 255).
MAX_ALPHA = 236
SUPERSAMPLE = 5


def _ring_geometry(size):
    # Proportions chosen so that the rings still read as rings at 16 pixels:
    # strokes and dots never get thinner than about one and a half pixels.
    radius = 0.215 * size
    stroke = max(0.085 * size, 1.5)
    dot = max(0.07 * size, 1.1)
    gap = 0.165 * size  # half the distance between the two centres
    cy = size / 2
    left = (size / 2 - gap, cy)
    right = (size / 2 + gap, cy)
    return radius, stroke, dot, left, right


def _coverage(size, inside):
    """Fraction of each pixel for which inside(x, y) holds, row by row."""
    n = SUPERSAMPLE
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            hits = 0
            for sy in range(n):
                y = py + (sy + 0.5) / n
                for sx in range(n):
                    x = px + (sx + 0.5) / n
                    if inside(x, y):
                        hits += 1
            row.append(hits / (n * n))
        rows.append(row)
    return rows


def _over(dst, colour, alpha):
    """Straight-alpha source-over of one colour with alpha onto dst."""
    r, g, b, a = dst
    out_a = alpha + a * (1 - alpha)
    if out_a <= 0:
        return (0.0, 0.0, 0.0, 0.0)
    mix = lambda s, d: (s * alpha + d * a * (1 - alpha)) / out_a
    return (mix(colour[0], r), mix(colour[1], g), mix(colour[2], b), out_a)


def draw(size):
    """The picture at size x size: bytes RGBA, straight alpha, top row first."""
    radius, stroke, dot, left, right = _ring_geometry(size)

    def ring_at(centre, width=stroke):
        cx, cy = centre
        return lambda x, y: abs(math.hypot(x - cx, y - cy) - radius) <= width / 2

    def dot_at(centre):
        cx, cy = centre
        return lambda x, y: math.hypot(x - cx, y - cy) <= dot

    teal_ring = _coverage(size, ring_at(left))
    amber_ring = _coverage(size, ring_at(right))
    # A thin clear gap around the upper strand at each crossing, so that the
    # strand passing underneath reads as going under.
    halo = stroke + 2 * 0.035 * size
    teal_halo = _coverage(size, ring_at(left, halo))
    amber_halo = _coverage(size, ring_at(right, halo))
    teal_dot = _coverage(size, dot_at(left))
    amber_dot = _coverage(size, dot_at(right))

    opacity = MAX_ALPHA / 255
    out = bytearray()
    for y in range(size):
        # The rings cross twice: teal passes over amber at the upper crossing
        # and under it at the lower one, which is what makes them interlock.
        teal_on_top = (y + 0.5) < size / 2
        for x in range(size):
            px = (0.0, 0.0, 0.0, 0.0)
            if teal_on_top:
                layers = [(AMBER, amber_ring[y][x] * (1 - teal_halo[y][x])), (TEAL, teal_ring[y][x])]
            else:
                layers = [(TEAL, teal_ring[y][x] * (1 - amber_halo[y][x])), (AMBER, amber_ring[y][x])]
            layers += [(TEAL, teal_dot[y][x]), (AMBER, amber_dot[y][x])]
            for colour, cover in layers:
                if cover > 0:
                    px = _over(px, colour, cover * opacity)
            a = min(round(px[3] * 255), MAX_ALPHA)
            if a == 0:
                out += b"\0\0\0\0"  # a clean ground compresses best
            else:
                out += bytes((round(px[0]), round(px[1]), round(px[2]), a))
    return bytes(out)


def _paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def _filter_rows(rgba, size):
    """Each row with the PNG filter that leaves the smallest residue."""
    stride = size * 4
    prev = bytes(stride)
    out = bytearray()
    for y in range(size):
        row = rgba[y * stride:(y + 1) * stride]
        candidates = []
        for kind in range(5):
            f = bytearray()
            for i in range(stride):
                a = row[i - 4] if i >= 4 else 0
                b = prev[i]
                c = prev[i - 4] if i >= 4 else 0
                pred = (0, a, b, (a + b) // 2, _paeth(a, b, c))[kind]
                f.append((row[i] - pred) & 0xFF)
            score = sum(v if v < 128 else 256 - v for v in f)
            candidates.append((score, kind, bytes(f)))
        _, kind, f = min(candidates)
        out.append(kind)
        out += f
        prev = row
    return bytes(out)


def png(rgba, size):
    """An 8-bit RGBA PNG, no ancillary chunks."""
    def chunk(tag, data):
        body = tag + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    idat = zlib.compress(_filter_rows(rgba, size), 9)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", idat) + chunk(b"IEND", b"")


def _ico_bitmap(rgba, size):
    """A 32-bit icon image: BITMAPINFOHEADER, BGRA rows bottom-up, AND mask."""
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = bytearray()
    for y in reversed(range(size)):
        for x in range(size):
            r, g, b, a = rgba[(y * size + x) * 4:(y * size + x) * 4 + 4]
            pixels += bytes((b, g, r, a))
    mask_stride = ((size + 31) // 32) * 4
    mask = bytes(mask_stride * size)  # all zero: alpha decides
    return header + bytes(pixels) + mask


def ico(images):
    """images: [(size, data, bits)] in directory order."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    body = b""
    for size, data in images:
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset + len(body))
        body += data
    return out + body


def icns(entries):
    """entries: [(four-letter type, PNG bytes)]."""
    body = b"".join(kind + struct.pack(">I", len(data) + 8) + data for kind, data in entries)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def main():
    root = Path(__file__).resolve().parent.parent
    out_dir = root / "icons"
    out_dir.mkdir(exist_ok=True)
    pictures = {size: draw(size) for size in (16, 32, 128, 256)}
    pngs = {size: png(rgba, size) for size, rgba in pictures.items()}

    files = {
        "16x16.png": pngs[16],
        "32x32.png": pngs[32],
        "128x128.png": pngs[128],
        "128x128@2x.png": pngs[256],
        "icon.ico": ico([
            (16, _ico_bitmap(pictures[16], 16)),
            (32, _ico_bitmap(pictures[32], 32)),
            (128, _ico_bitmap(pictures[128], 128)),
            (256, pngs[256]),
        ]),
        "icon.icns": icns([
            (b"icp4", pngs[16]),
            (b"icp5", pngs[32]),
            (b"ic07", pngs[128]),
            (b"ic08", pngs[256]),
        ]),
    }
    for name, data in files.items():
        (out_dir / name).write_bytes(data)
        print(f"icons/{name}: {len(data)} bytes", file=sys.stderr)


if __name__ == "__main__":
    main()
