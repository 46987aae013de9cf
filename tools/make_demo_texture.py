#!/usr/bin/env python3
"""Writes the demo figure's cloth texture: a 64 x 64 uncompressed 24-bit TGA
of red and cream stripes with a dark band, so that the texture shows on the
turning figure.

    tools/make_demo_texture.py data/demo/data/textures/demo/figure.tga
"""
import struct
import sys


def pixel(x, y):
    # Blue, green, red as TGA stores them.
    if 28 <= y < 36:
        return (40, 40, 40)
    return (40, 40, 200) if (x // 8) % 2 == 0 else (190, 230, 240)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_demo_texture.py <output file>")
    width = height = 64
    header = struct.pack("<BBBHHBHHHHBB", 0, 0, 2, 0, 0, 0, 0, 0, width, height, 24, 0x20)
    rows = bytearray()
    for y in range(height):
        for x in range(width):
            rows += bytes(pixel(x, y))
    with open(sys.argv[1], "wb") as out:
        out.write(header + rows)


if __name__ == "__main__":
    main()
