#!/usr/bin/env python3
"""Writes app_icon.ico: eight 32-bit PNG images of 16 to 256 pixels.

The drawing is computed from signed distances (anti-aliased edges), so each
size is drawn directly rather than scaled. Run it again after changing the
design and commit the result.
"""
import math
import struct
import sys
import zlib

SIZES = [16, 20, 24, 32, 48, 64, 128, 256]
BACKGROUND = (28, 52, 84)
RING = (86, 170, 230)
CORE = (255, 255, 255)


def coverage(distance, pixel):
    # distance < 0 inside; one pixel wide edge
    return max(0.0, min(1.0, 0.5 - distance / pixel))


def rounded_square(x, y, half, radius):
    qx = abs(x) - (half - radius)
    qy = abs(y) - (half - radius)
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - radius


def blend(under, over, alpha):
    return tuple(u + (o - u) * alpha for u, o in zip(under, over))


def render(size):
    pixel = 2.0 / size
    rows = []
    for row in range(size):
        line = bytearray([0])  # filter type: none
        for column in range(size):
            x = (column + 0.5) * pixel - 1.0
            y = (row + 0.5) * pixel - 1.0
            shape = coverage(rounded_square(x, y, 0.94, 0.22), pixel)
            colour = BACKGROUND
            ring = coverage(abs(math.hypot(x, y + 0.02) - 0.50) - 0.11, pixel)
            colour = blend(colour, RING, ring)
            # a gap in the ring at the top, like a power symbol
            gap = coverage(max(abs(x) - 0.09, y + 0.15), pixel) * ring
            colour = blend(colour, BACKGROUND, gap)
            core = coverage(max(abs(x) - 0.07, abs(y + 0.34) - 0.28), pixel)
            colour = blend(colour, CORE, core)
            line += bytes(int(round(c)) for c in colour) + bytes([int(round(shape * 255))])
        rows.append(bytes(line))
    return b"".join(rows)


def png(size):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(render(size), 9)) +
            chunk(b"IEND", b""))


def main(path):
    images = [png(size) for size in SIZES]
    directory = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, image in zip(SIZES, images):
        edge = 0 if size == 256 else size
        directory += struct.pack("<BBBBHHII", edge, edge, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    with open(path, "wb") as out:
        out.write(directory + b"".join(images))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "app_icon.ico")
