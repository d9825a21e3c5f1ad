#!/usr/bin/env python3
"""png_colours.py FILE MIN [--at X,Y=R,G,B ...]: succeeds when the 8-bit RGB PNG shows at
least MIN clearly different colours (coarse buckets), so a black, blank or one-colour picture
fails, and each pixel named with --at has that colour (within 8 per channel)."""
import struct
import sys
import zlib


def rows(path):
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG")
    pos, idat, width, height = 8, b"", 0, 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            if depth != 8 or colour != 2:
                raise ValueError("not 8-bit RGB")
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = width * 3
    prev = bytearray(stride)
    for y in range(height):
        line = raw[y * (stride + 1):(y + 1) * (stride + 1)]
        f, cur = line[0], bytearray(line[1:])
        for i in range(stride):
            a = cur[i - 3] if i >= 3 else 0
            b = prev[i]
            c = prev[i - 3] if i >= 3 else 0
            if f == 1:
                cur[i] = (cur[i] + a) & 255
            elif f == 2:
                cur[i] = (cur[i] + b) & 255
            elif f == 3:
                cur[i] = (cur[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                cur[i] = (cur[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        prev = cur
        yield width, cur


def main():
    path, wanted = sys.argv[1], int(sys.argv[2])
    points = {}
    args = sys.argv[3:]
    for flag, spec in zip(args[::2], args[1::2]):
        if flag != "--at":
            sys.exit(f"unknown option {flag}")
        where, colour = spec.split("=")
        x, y = (int(v) for v in where.split(","))
        points[(x, y)] = tuple(int(v) for v in colour.split(","))
    buckets = set()
    ok = True
    for y, (width, row) in enumerate(rows(path)):
        for x in range(0, width, 4):
            r, g, b = row[3 * x], row[3 * x + 1], row[3 * x + 2]
            buckets.add((r // 64, g // 64, b // 64))
        for (px, py), want in points.items():
            if py == y:
                got = tuple(row[3 * px:3 * px + 3])
                if len(got) != 3 or any(abs(a - b) > 8 for a, b in zip(got, want)):
                    print(f"pixel {px},{py} is {got}, not {want}")
                    ok = False
    print(f"{len(buckets)} colours in {path}")
    sys.exit(0 if ok and len(buckets) >= wanted else 1)


if __name__ == "__main__":
    main()
