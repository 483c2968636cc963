#!/usr/bin/env python3
"""Draws the soundboard's pictures: the sound icons (public/sounds/icons), the art of the built-in
situations (public/situations/art) and the small country flags of the situation catalogue
(public/situations/flags).

Sound icons and situation art are a tile in a colour of their own with a simple white sign; flags
are plain stripes and fields in their country's colours. Everything is written as PNG by the small
encoder below, so nothing outside the standard library is needed; the output is the same for the
same tables.
"""

import math
import struct
import zlib
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent / "public"

ICONS = {
    "alert": ("triangle", 0.02), "applause": ("dots", 0.12), "boing": ("spring", 0.30), "boom": ("burst", 0.05),
    "buzzer": ("cross", 0.98), "cash": ("coin", 0.33), "chat": ("bubble", 0.55), "computer": ("screen", 0.60),
    "crickets": ("dots", 0.28), "door": ("door", 0.08), "drum": ("drum", 0.90), "fail": ("cross", 0.00),
    "film": ("screen", 0.75), "game": ("pad", 0.70), "glitch": ("bars", 0.80), "horn": ("horn", 0.15),
    "impact": ("burst", 0.10), "mystery": ("eye", 0.78), "reaction": ("ring", 0.48), "skull": ("eye", 0.00),
    "tumbleweed": ("ring", 0.10), "violin": ("wave", 0.92), "pipe": ("bars", 0.58), "notification": ("bubble", 0.66),
    "shutdown": ("ring", 0.62),
}

SITUATIONS = {
    "gaming-fail-scene-v1": ("cross", 0.00), "celebration-v2": ("burst", 0.12), "entrance-v2": ("door", 0.70),
    "awkward-silence-v2": ("dots", 0.55), "roasted-v2": ("burst", 0.04), "surprise-v2": ("triangle", 0.16),
    "rage-v2": ("bars", 0.98), "encouragement-v2": ("ring", 0.32), "waiting-v2": ("coin", 0.60),
    "confusion-v2": ("spring", 0.80), "exit-v2": ("door", 0.92), "approval-v2": ("ring", 0.38),
    "disapproval-v2": ("cross", 0.05), "technical-problem-v2": ("screen", 0.62),
}

# Stripes: ("h" or "v", colours top-to-bottom / left-to-right); "cross" and "disc" draw a shape on a field.
FLAGS = {
    "ar": ("h", ["#74acdf", "#ffffff", "#74acdf"]), "at": ("h", ["#ed2939", "#ffffff", "#ed2939"]),
    "au": ("field", "#012169", "#ffffff"), "br": ("disc", "#009c3b", "#ffdf00"), "ca": ("v", ["#d80621", "#ffffff", "#d80621"]),
    "de": ("h", ["#000000", "#dd0000", "#ffce00"]), "es": ("h", ["#aa151b", "#f1bf00", "#f1bf00", "#aa151b"]),
    "fr": ("v", ["#0055a4", "#ffffff", "#ef4135"]), "id": ("h", ["#ce1126", "#ffffff"]), "it": ("v", ["#009246", "#ffffff", "#ce2b37"]),
    "jp": ("disc", "#ffffff", "#bc002d"), "kr": ("disc", "#ffffff", "#cd2e3a"), "mx": ("v", ["#006847", "#ffffff", "#ce1126"]),
    "nl": ("h", ["#ae1c28", "#ffffff", "#21468b"]), "ph": ("h", ["#0038a8", "#ce1126"]), "pl": ("h", ["#ffffff", "#dc143c"]),
    "pt": ("v", ["#006600", "#ff0000", "#ff0000"]), "ru": ("h", ["#ffffff", "#0039a6", "#d52b1e"]), "se": ("cross", "#006aa7", "#fecc00"),
    "tr": ("disc", "#e30a17", "#ffffff"), "tw": ("field", "#fe0000", "#000095"), "uk": ("cross", "#012169", "#c8102e"),
}


def png(width, height, pixels):
    raw = b"".join(b"\x00" + bytes(pixels[y * width * 4:(y + 1) * width * 4]) for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def hsv(h, s, v):
    i = int(h * 6) % 6
    f = h * 6 - int(h * 6)
    p, q, t = v * (1 - s), v * (1 - f * s), v * (1 - (1 - f) * s)
    return [(v, t, p), (q, v, p), (p, v, t), (p, q, v), (t, p, v), (v, p, q)][i]


def sign(shape, x, y):
    """True where the white sign covers the point (x, y in -1..1)."""
    r = math.hypot(x, y)
    a = math.atan2(y, x)
    if shape == "triangle":
        return y < 0.55 and y > -0.6 and abs(x) < (y + 0.6) * 0.75 and not (abs(x) < 0.07 and -0.2 < y < 0.3)
    if shape == "dots":
        return any(math.hypot(x - cx, y - cy) < 0.16 for cx, cy in ((-0.4, -0.3), (0.0, 0.25), (0.4, -0.3), (0.0, -0.45)))
    if shape == "spring":
        return abs(y - 0.25 * math.sin(x * 9)) < 0.1 and abs(x) < 0.65
    if shape == "burst":
        return r < 0.35 + 0.25 * (0.5 + 0.5 * math.cos(a * 8))
    if shape == "cross":
        return (abs(x - y) < 0.18 or abs(x + y) < 0.18) and r < 0.65
    if shape == "coin":
        return (0.45 < r < 0.6) or (abs(x) < 0.08 and abs(y) < 0.35)
    if shape == "bubble":
        return (abs(x) < 0.6 and -0.45 < y < 0.25) or (-0.4 < x < -0.1 and 0.25 <= y < 0.5 - (x + 0.4))
    if shape == "screen":
        return (abs(x) < 0.62 and -0.45 < y < 0.25 and not (abs(x) < 0.5 and -0.35 < y < 0.15)) or (abs(x) < 0.08 and 0.25 <= y < 0.45) or (abs(x) < 0.3 and 0.45 <= y < 0.55)
    if shape == "door":
        return abs(x) < 0.4 and -0.6 < y < 0.6 and not (abs(x) < 0.3 and -0.5 < y < 0.6) or math.hypot(x - 0.18, y) < 0.07
    if shape == "drum":
        return (abs(x) < 0.55 and -0.15 < y < 0.4) or (math.hypot(x / 0.55, (y + 0.15) / 0.18) < 1) or (abs(x + y + 0.6) < 0.07 and x < -0.1)
    if shape == "pad":
        return (abs(x) < 0.65 and abs(y) < 0.3 and not (math.hypot(x - 0.35, y) < 0.1)) and not (abs(x + 0.35) < 0.06 or abs(y) < 0.06 and abs(x + 0.35) < 0.2)
    if shape == "bars":
        return any(abs(x - cx) < 0.09 and abs(y) < h for cx, h in ((-0.45, 0.2), (-0.15, 0.5), (0.15, 0.35), (0.45, 0.6)))
    if shape == "horn":
        return -0.55 < x < 0.6 and abs(y) < 0.12 + 0.3 * max(0.0, x) ** 1.2
    if shape == "eye":
        return (math.hypot(x / 0.65, y / 0.38) < 1) and not (0.22 < math.hypot(x, y) < 0.3) and not (math.hypot(x / 0.65, y / 0.38) > 0.82)
    if shape == "ring":
        return 0.38 < r < 0.58 and not (a > 1.1 and a < 2.0)
    if shape == "wave":
        return abs(y - 0.35 * math.sin(x * 5)) < 0.09 and abs(x) < 0.7
    raise ValueError(shape)


def tile(size, shape, hue, radius):
    top = hsv(hue, 0.62, 0.95)
    bottom = hsv((hue + 0.06) % 1, 0.75, 0.7)
    out = []
    samples = 3
    for py in range(size):
        for px in range(size):
            cover = 0.0
            white = 0.0
            for sy in range(samples):
                for sx in range(samples):
                    fx = (px + (sx + 0.5) / samples) / size
                    fy = (py + (sy + 0.5) / samples) / size
                    dx = max(radius - fx, 0, fx - (1 - radius))
                    dy = max(radius - fy, 0, fy - (1 - radius))
                    if math.hypot(dx, dy) > radius:
                        continue
                    cover += 1
                    if sign(shape, fx * 2 - 1, fy * 2 - 1):
                        white += 1
            t = py / max(1, size - 1)
            base = [top[i] * (1 - t) + bottom[i] * t for i in range(3)]
            w = white / cover if cover else 0
            colour = [int(255 * (c * (1 - w) + w)) for c in base]
            out += colour + [int(255 * cover / samples ** 2)]
    return out


def hex_rgb(text):
    return [int(text[i:i + 2], 16) for i in (1, 3, 5)]


def flag(width, height, design):
    kind = design[0]
    out = []
    for y in range(height):
        for x in range(width):
            if kind in ("h", "v"):
                colours = design[1]
                index = (y * len(colours)) // height if kind == "h" else (x * len(colours)) // width
                rgb = hex_rgb(colours[index])
            elif kind == "disc":
                inside = math.hypot(x + 0.5 - width / 2, y + 0.5 - height / 2) < height * 0.3
                rgb = hex_rgb(design[2] if inside else design[1])
            elif kind == "cross":
                inside = abs(x + 0.5 - width * 0.38) < width * 0.09 or abs(y + 0.5 - height / 2) < height * 0.12
                rgb = hex_rgb(design[2] if inside else design[1])
            else:
                inside = x < width / 2 and y < height / 2
                rgb = hex_rgb(design[2] if inside else design[1])
            out += rgb + [255]
    return out


def main():
    icons = ROOT / "sounds" / "icons"
    art = ROOT / "situations" / "art"
    flags = ROOT / "situations" / "flags"
    for folder in (icons, art, flags):
        folder.mkdir(parents=True, exist_ok=True)
    for name, (shape, hue) in ICONS.items():
        (icons / f"{name}.png").write_bytes(png(64, 64, tile(64, shape, hue, 0.22)))
    for name, (shape, hue) in SITUATIONS.items():
        (art / f"{name}.png").write_bytes(png(128, 128, tile(128, shape, hue, 0.12)))
    for code, design in FLAGS.items():
        (flags / f"{code}.png").write_bytes(png(24, 16, flag(24, 16, design)))


if __name__ == "__main__":
    main()
