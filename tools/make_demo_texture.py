#!/usr/bin/env python3
"""Writes the demo figure's cloth texture: a 64 x 64 uncompressed 24-bit TGA
of red and cream stripes with a dark band, so that the texture shows on the
turning figure.

    tools/make_demo_texture.py data/demo/data/textures/demo/figure.tga

With a colour (red, green and blue, 0 to 255) it writes an 8 x 8 texture of
that one colour instead: the colours of the World's ground, crates, walker
and player, which the lit drawing takes from their textures.

    tools/make_demo_texture.py data/demo/data/textures/demo/crate.tga 40 80 230
"""
import struct
import sys


def pixel(x, y):
    # Blue, green, red as TGA stores them.
    if 28 <= y < 36:
        return (40, 40, 40)
    return (40, 40, 200) if (x // 8) % 2 == 0 else (190, 230, 240)


def main():
    if len(sys.argv) not in (2, 5):
        sys.exit("usage: make_demo_texture.py <output file> [<red> <green> <blue>]")
    plain = None
    if len(sys.argv) == 5:
        red, green, blue = (int(v) for v in sys.argv[2:5])
        if not all(0 <= v <= 255 for v in (red, green, blue)):
            sys.exit("make_demo_texture.py: colour values are 0 to 255")
        plain = (blue, green, red)
    width = height = 64 if plain is None else 8
    header = struct.pack("<BBBHHBHHHHBB", 0, 0, 2, 0, 0, 0, 0, 0, width, height, 24, 0x20)
    rows = bytearray()
    for y in range(height):
        for x in range(width):
            rows += bytes(pixel(x, y) if plain is None else plain)
    with open(sys.argv[1], "wb") as out:
        out.write(header + rows)


if __name__ == "__main__":
    main()
