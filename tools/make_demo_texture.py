#!/usr/bin/env python3
"""Writes the demo figure's cloth texture: a 64 x 64 uncompressed 24-bit TGA
of red and cream stripes with a dark band, so that the texture shows on the
turning figure.

    tools/make_demo_texture.py data/demo/data/textures/demo/figure.tga

With a colour (red, green and blue, 0 to 255) it writes an 8 x 8 texture of
that one colour instead: the colours of the World's ground, crates, walker
and player, which the lit drawing takes from their textures.

    tools/make_demo_texture.py data/demo/data/textures/demo/crate.tga 40 80 230
    tools/make_demo_texture.py data/demo/data/textures/demo/flag.tga 250 150 40

With --glow and a colour it writes a 32 x 32 round glow of that colour,
full in the middle and black at the edge, for effects drawn added to what
lies behind: the flash and glow of the demo's crate landings.

    tools/make_demo_texture.py --glow data/demo/data/effects/textures/glow.tga 255 176 96

With --opaque and a colour it writes the 8 x 8 texture of one colour as a
32-bit image with a full alpha channel, for the billboards of the demo's
mass units, whose drawer reads the alpha of its images.

    tools/make_demo_texture.py --opaque data/demo/data/models/textures/reed.tga 70 200 120
"""
import struct
import sys


def pixel(x, y):
    # Blue, green, red as TGA stores them.
    if 28 <= y < 36:
        return (40, 40, 40)
    return (40, 40, 200) if (x // 8) % 2 == 0 else (190, 230, 240)


def glow(x, y, size, colour):
    half = size / 2.0
    d = ((x + 0.5 - half) ** 2 + (y + 0.5 - half) ** 2) ** 0.5 / half
    k = max(0.0, 1.0 - d) ** 2
    return tuple(int(round(c * k)) for c in colour)


def main():
    round_glow = len(sys.argv) > 1 and sys.argv[1] == "--glow"
    opaque = len(sys.argv) > 1 and sys.argv[1] == "--opaque"
    if round_glow or opaque:
        option = sys.argv[1]
        del sys.argv[1]
        if len(sys.argv) != 5:
            sys.exit("usage: make_demo_texture.py " + option + " <output file> <red> <green> <blue>")
    if len(sys.argv) not in (2, 5):
        sys.exit("usage: make_demo_texture.py <output file> [<red> <green> <blue>]")
    plain = None
    if len(sys.argv) == 5:
        red, green, blue = (int(v) for v in sys.argv[2:5])
        if not all(0 <= v <= 255 for v in (red, green, blue)):
            sys.exit("make_demo_texture.py: colour values are 0 to 255")
        plain = (blue, green, red)
    width = height = 64 if plain is None else (32 if round_glow else 8)
    # Top-left origin; eight alpha bits with --opaque.
    header = struct.pack("<BBBHHBHHHHBB", 0, 0, 2, 0, 0, 0, 0, 0, width, height, 32 if opaque else 24,
                         0x28 if opaque else 0x20)
    rows = bytearray()
    for y in range(height):
        for x in range(width):
            if round_glow:
                rows += bytes(glow(x, y, width, plain))
            else:
                rows += bytes(pixel(x, y) if plain is None else plain)
                if opaque:
                    rows.append(255)
    with open(sys.argv[1], "wb") as out:
        out.write(header + rows)


if __name__ == "__main__":
    main()
