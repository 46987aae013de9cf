#!/usr/bin/env python3
"""Writes the demo's chime: a short mono 16-bit PCM WAV file (22050 Hz) of two
decaying sine partials, the sound the demo plays through its sound bank when
it starts.

    tools/make_demo_wav.py [output]   (default data/demo/data/sound/chime.wav)
"""
import math
import os
import struct
import sys

RATE = 22050
SECONDS = 0.4


def samples():
    count = int(RATE * SECONDS)
    for i in range(count):
        t = i / RATE
        envelope = math.exp(-t * 9.0) * min(1.0, i / 64.0)
        value = 0.6 * math.sin(2 * math.pi * 880.0 * t) + 0.25 * math.sin(2 * math.pi * 1320.0 * t)
        yield int(round(32767 * 0.8 * envelope * value))


def wav_bytes():
    data = b"".join(struct.pack("<h", s) for s in samples())
    fmt = struct.pack("<HHIIHH", 1, 1, RATE, RATE * 2, 2, 16)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(data)) + data
    return b"RIFF" + struct.pack("<I", len(body)) + body


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "data", "demo", "data", "sound", "chime.wav")
    os.makedirs(os.path.dirname(out), exist_ok=True)
    with open(out, "wb") as f:
        f.write(wav_bytes())


if __name__ == "__main__":
    main()
