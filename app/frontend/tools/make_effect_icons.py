#!/usr/bin/env python3
"""Draws the pictures of the included voice effects into public/voices/icons.

Each picture is a rounded tile in the effect's own colour with a simple white sign; the files
are written as lossless WebP (or PNG where the name says so) by the small encoders below, so
nothing outside the standard library is needed. Run it again after changing the table; the
output is the same for the same table.

The WebP writer uses the lossless format (VP8L) without transforms, colour cache or backward
references; each channel gets a complete prefix code with lengths k-1 and k over the values it
uses (RFC 9649, section 3.7).
"""

import hashlib
import math
import struct
import sys
import zlib
from pathlib import Path

SIZE = 48
KEYS = [
    "alien", "anime_girl", "announcer", "baby", "banana", "barbershop", "bounty_hunter", "broadcast", "broken_ai",
    "cartoon_mouse", "cathedral", "cave", "chipmunk", "chord_singer", "creepy_doll", "crispy_mic", "cyber_stalker",
    "dark_commander", "dark_lord", "deep_voice", "demon", "disco_robot", "dragon", "drill_sergeant", "evil_clown",
    "gender_swap", "hard_tune", "harmony", "harmony_layers", "harmony_vocoder", "helium", "hive_mind", "joy_choir",
    "masked_brute", "megaphone", "military_radio", "natural_clean", "natural_tune", "neon_drive", "octave_stack",
    "oracle", "peddler's_song", "pixel_song", "pixie", "possessed", "radio", "radio_host", "rage_quitter", "robot",
    "song_studio", "space_trooper", "stadium", "streamer_pro", "studio_presence", "symbiote", "synth_stack",
    "telephone", "tin_tyrant", "titan", "underwater", "walkie_talkie", "warm_podcast", "witch",
]
EXCEPTIONS = {
    "alien": "alien.png",
    "cyber_stalker": "cyber-stalker.png",
    "drill_sergeant": "drill-sergeant.png",
    "rage_quitter": "little-kid.png",
    "peddler's_song": "peddlers-song.webp",
}


def file_name(key):
    return EXCEPTIONS.get(key, key.replace("_", "-") + ".webp")


def hsv(h, s, v):
    i = int(h * 6) % 6
    f = h * 6 - int(h * 6)
    p, q, t = v * (1 - s), v * (1 - f * s), v * (1 - (1 - f) * s)
    r, g, b = [(v, t, p), (q, v, p), (p, v, t), (p, q, v), (t, p, v), (v, p, q)][i]
    return r, g, b


def sign_mask(shape, x, y):
    """1 inside the white sign at (x, y) in -1..1, else 0 (with a soft edge)."""
    r = math.hypot(x, y)
    if shape == 0:  # disc
        d = 0.42 - r
    elif shape == 1:  # ring
        d = 0.12 - abs(r - 0.42)
    elif shape == 2:  # triangle
        d = min(0.45 + y * 0.9 - abs(x) * 1.6, 0.4 - y) * 0.6
    elif shape == 3:  # diamond
        d = 0.5 - (abs(x) + abs(y))
    elif shape == 4:  # waves
        d = 0.09 - abs(y - 0.18 * math.sin(x * 7.0)) if abs(x) < 0.6 else -1
    elif shape == 5:  # bars
        bar = int((x + 0.6) / 0.3)
        height = [0.25, 0.5, 0.35, 0.6][bar] if 0 <= bar < 4 and abs(x) < 0.6 else 0
        d = min(0.1 - abs(((x + 0.6) % 0.3) - 0.15), height - abs(y)) if height else -1
    else:  # star
        angle = math.atan2(y, x)
        d = 0.28 + 0.16 * math.cos(5 * angle) - r
    return max(0.0, min(1.0, 0.5 + d * SIZE / 2))


def draw(key):
    digest = hashlib.sha256(key.encode()).digest()
    hue = digest[0] / 255
    shape = digest[1] % 7
    top = hsv(hue, 0.75, 0.95)
    bottom = hsv((hue + 0.08) % 1, 0.85, 0.45)
    pixels = []
    radius = SIZE * 0.22
    for j in range(SIZE):
        for i in range(SIZE):
            t = (i + j) / (2 * (SIZE - 1))
            # Few levels per channel keep the prefix codes short.
            base = [round((a * (1 - t) + b * t) * 15) * 17 for a, b in zip(top, bottom)]
            x = (i + 0.5) / SIZE * 2 - 1
            y = (j + 0.5) / SIZE * 2 - 1
            m = sign_mask(shape, x, y)
            rgb = [round((c * (1 - m) + 255 * m) / 17) * 17 for c in base]
            cx = min(max(i + 0.5, radius), SIZE - radius)
            cy = min(max(j + 0.5, radius), SIZE - radius)
            inside = radius - math.hypot(i + 0.5 - cx, j + 0.5 - cy)
            alpha = round(max(0.0, min(1.0, inside + 0.5)) * 15) * 17
            pixels.append((rgb[0], rgb[1], rgb[2], alpha))
    return pixels


class Bits:
    def __init__(self):
        self.value = 0
        self.count = 0
        self.out = bytearray()

    def put(self, value, nbits):
        self.value |= value << self.count
        self.count += nbits
        while self.count >= 8:
            self.out.append(self.value & 0xFF)
            self.value >>= 8
            self.count -= 8

    def bytes(self):
        if self.count:
            self.out.append(self.value & 0xFF)
            self.value, self.count = 0, 0
        return bytes(self.out)


def balanced_lengths(symbols, alphabet):
    """A complete prefix code over the used symbols: lengths k-1 and k."""
    used = sorted(set(symbols))
    lengths = [0] * alphabet
    if len(used) == 1:
        return lengths, used
    k = max(1, math.ceil(math.log2(len(used))))
    short = 2**k - len(used)
    for index, symbol in enumerate(used):
        lengths[symbol] = k - 1 if index < short else k
    return lengths, used


def canonical_codes(lengths):
    codes = [0] * len(lengths)
    code = 0
    for length in range(1, 16):
        for symbol, l in enumerate(lengths):
            if l == length:
                codes[symbol] = code
                code += 1
        code <<= 1
    return codes


def reversed_bits(code, length):
    return int(format(code, f"0{length}b")[::-1], 2) if length else 0


CODE_LENGTH_ORDER = [17, 18, 0, 1, 2, 3, 4, 5, 16, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15]


def write_code(bits, symbols, alphabet):
    """Writes the prefix code of one channel and returns (lengths, codes) for its symbols."""
    lengths, used = balanced_lengths(symbols, alphabet)
    if len(used) == 1:
        symbol = used[0]
        bits.put(1, 1)  # simple code
        bits.put(0, 1)  # one symbol
        bits.put(1 if symbol > 1 else 0, 1)
        bits.put(symbol, 8 if symbol > 1 else 1)
        return [0] * alphabet, [0] * alphabet
    bits.put(0, 1)  # normal code
    # The code lengths themselves, coded with a complete code over the lengths in use.
    length_lengths, _ = balanced_lengths(lengths, 19)
    if sum(1 for l in length_lengths if l) == 0:
        raise ValueError("empty code")
    count = max(CODE_LENGTH_ORDER.index(s) for s, l in enumerate(length_lengths) if l) + 1
    count = max(count, 4)
    bits.put(count - 4, 4)
    for s in CODE_LENGTH_ORDER[:count]:
        bits.put(length_lengths[s], 3)
    length_codes = canonical_codes(length_lengths)
    bits.put(0, 1)  # every symbol has a length
    for l in lengths:
        bits.put(reversed_bits(length_codes[l], length_lengths[l]), length_lengths[l])
    return lengths, canonical_codes(lengths)


def webp(pixels):
    bits = Bits()
    bits.put(0x2F, 8)
    bits.put(SIZE - 1, 14)
    bits.put(SIZE - 1, 14)
    bits.put(1, 1)  # alpha is used
    bits.put(0, 3)  # version
    bits.put(0, 1)  # no transform
    bits.put(0, 1)  # no colour cache
    bits.put(0, 1)  # no meta prefix codes
    channels = [(1, 280), (0, 256), (2, 256), (3, 256)]  # green, red, blue, alpha
    tables = [write_code(bits, [p[c] for p in pixels], alphabet) for c, alphabet in channels]
    write_code(bits, [0], 40)  # distances: unused
    for p in pixels:
        for (c, _), (lengths, codes) in zip(channels, tables):
            bits.put(reversed_bits(codes[p[c]], lengths[p[c]]), lengths[p[c]])
    data = bits.bytes()
    chunk = b"VP8L" + struct.pack("<I", len(data)) + data + (b"\0" if len(data) % 2 else b"")
    return b"RIFF" + struct.pack("<I", 4 + len(chunk)) + b"WEBP" + chunk


def png(pixels):
    raw = b"".join(b"\0" + bytes(v for p in pixels[j * SIZE:(j + 1) * SIZE] for v in p) for j in range(SIZE))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def main():
    out = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).parent.parent / "public" / "voices" / "icons")
    out.mkdir(parents=True, exist_ok=True)
    for key in KEYS:
        name = file_name(key)
        pixels = draw(key)
        (out / name).write_bytes(png(pixels) if name.endswith(".png") else webp(pixels))


if __name__ == "__main__":
    main()
