#!/usr/bin/env python3
"""Writes kolvik's example images and palette files (Python standard library only).

Run from anywhere: python3 examples/make-examples.py
Every file it writes is made here, from the numbers below; the output is the
same on every run, so the files in git are what this script writes.
"""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def out(name, data):
    path = os.path.join(HERE, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def hexrgb(h):
    return ((h >> 16) & 255, (h >> 8) & 255, h & 255)


# ---------------------------------------------------------------- PNG writer

def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png(w, h, rgba, comment=None):
    rows = b"".join(b"\0" + bytes(rgba[y * w * 4:(y + 1) * w * 4]) for y in range(h))
    parts = [b"\x89PNG\r\n\x1a\n", chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))]
    if comment:
        parts.append(chunk(b"zTXt", b"Comment\0\0" + zlib.compress(comment.encode("latin-1"), 9)))
    parts.append(chunk(b"IDAT", zlib.compress(rows, 9)))
    parts.append(chunk(b"IEND", b""))
    return b"".join(parts)


def clamp(v):
    return 0 if v < 0 else 255 if v > 255 else int(v)


def mix(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


# -------------------------------------------------------------- value noise

def hash2(x, y, seed):
    n = (x * 374761393 + y * 668265263 + seed * 2147483647) & 0xFFFFFFFF
    n = ((n ^ (n >> 13)) * 1274126177) & 0xFFFFFFFF
    return ((n ^ (n >> 16)) & 0xFFFF) / 65535.0


def noise(x, y, seed):
    xi, yi = math.floor(x), math.floor(y)
    fx, fy = x - xi, y - yi
    sx, sy = fx * fx * (3 - 2 * fx), fy * fy * (3 - 2 * fy)
    a, b = hash2(xi, yi, seed), hash2(xi + 1, yi, seed)
    c, d = hash2(xi, yi + 1, seed), hash2(xi + 1, yi + 1, seed)
    return (a + (b - a) * sx) + ((c + (d - c) * sx) - (a + (b - a) * sx)) * sy


def fbm(x, y, seed, octaves=4):
    v, amp, tot = 0.0, 1.0, 0.0
    for o in range(octaves):
        v += noise(x, y, seed + o) * amp
        tot += amp
        x, y, amp = x * 2, y * 2, amp / 2
    return v / tot


# ------------------------------------------------------------------ sprite

def sprite():
    """A shaded mushroom, drawn on a 32 x 32 grid and stored at 4x so it reads well on screen."""
    n, scale = 32, 4
    grid = [[None] * n for _ in range(n)]
    light = (-0.5, -0.6, 0.62)
    for y in range(n):
        for x in range(n):
            px, py = x + 0.5, y + 0.5
            # cap: upper half of an ellipse
            cx, cy, rx, ry = 16.0, 15.0, 14.0, 11.0
            dx, dy = (px - cx) / rx, (py - cy) / ry
            if dy <= 0.25 and dx * dx + dy * dy <= 1.0:
                nz = math.sqrt(max(0.0, 1 - dx * dx - dy * dy))
                shade = max(0.0, dx * light[0] + dy * light[1] + nz * light[2])
                col = mix((70, 12, 30), (236, 64, 52), min(1.0, 0.25 + shade))
                if shade > 0.9:
                    col = mix(col, (255, 200, 170), (shade - 0.9) * 6)
                # white spots
                for sx, sy, sr in ((10, 8, 2.6), (19, 6, 2.2), (23, 12, 2.4), (13, 14, 1.8), (6, 13, 1.5)):
                    if (px - sx) ** 2 + (py - sy) ** 2 <= sr * sr:
                        col = mix((200, 190, 205), (255, 250, 240), min(1.0, 0.3 + shade))
                grid[y][x] = col
                continue
            # stem: a short rounded cylinder
            if 17 <= py <= 29 and abs(px - 16) <= 6 - (py - 17) * 0.08:
                t = (px - 10) / 12.0
                shade = math.sin(max(0.0, min(1.0, t)) * math.pi) * 0.8 + 0.2 - t * 0.3
                grid[y][x] = mix((110, 84, 70), (250, 232, 200), max(0.0, min(1.0, shade)))
            # grass tuft along the bottom
            elif py > 28 and (x * 7 + y * 3) % 5 != 0:
                grid[y][x] = mix((30, 90, 40), (120, 200, 70), (x % 7) / 7.0)
    # dark outline around everything drawn
    outline = (40, 16, 36)
    edge = [[False] * n for _ in range(n)]
    for y in range(n):
        for x in range(n):
            if grid[y][x] is None and any(
                0 <= x + dx < n and 0 <= y + dy < n and grid[y + dy][x + dx] is not None
                for dx, dy in ((1, 0), (-1, 0), (0, 1), (0, -1))
            ):
                edge[y][x] = True
    w = h = n * scale
    rgba = bytearray(w * h * 4)
    for y in range(h):
        for x in range(w):
            gx, gy = x // scale, y // scale
            c = grid[gy][gx]
            o = (y * w + x) * 4
            if c is not None:
                rgba[o:o + 4] = bytes((clamp(c[0]), clamp(c[1]), clamp(c[2]), 255))
            elif edge[gy][gx]:
                rgba[o:o + 4] = bytes(outline + (255,))
    return png(w, h, rgba)


# --------------------------------------------------------------- landscape

def landscape():
    """A photo-like evening scene: sky, sun, two ridges of hills, a lake."""
    w, h = 160, 100
    horizon = 62
    rgba = bytearray(w * h * 4)
    sun = (112.0, 40.0)

    def sky(x, y):
        t = y / horizon
        c = mix((24, 36, 96), (120, 90, 160), min(1.0, t * 1.4))
        c = mix(c, (250, 160, 90), max(0.0, t - 0.45) / 0.55)
        d = math.hypot(x - sun[0], y - sun[1])
        glow = math.exp(-d / 18.0)
        c = mix(c, (255, 220, 150), glow * 0.8)
        if d < 7.5:
            c = mix(c, (255, 248, 220), min(1.0, (7.5 - d) / 1.5))
        cloud = fbm(x / 22.0, y / 6.0, 7)
        if y < horizon - 10 and cloud > 0.58:
            c = mix(c, (255, 190, 170), min(1.0, (cloud - 0.58) * 4) * 0.6)
        return c

    def ridge(x, seed, base, amp, freq):
        return base - (fbm(x / freq, 0.5, seed, 5) - 0.3) * amp

    for y in range(h):
        for x in range(w):
            if y < horizon:
                c = sky(x, y)
                far = ridge(x, 3, horizon - 2, 50, 30.0)
                near = ridge(x, 11, horizon + 3, 26, 18.0)
                if y >= far:
                    c = mix((80, 70, 130), (130, 100, 150), (y - far) / 20.0)
                    c = mix(c, sky(x, y), 0.35)
                if y >= near:
                    tex = fbm(x / 4.0, y / 4.0, 21)
                    c = mix((24, 60, 40), (70, 110, 50), tex)
                    c = mix(c, (20, 30, 40), (y - near) / 30.0)
            else:
                # lake: the sky mirrored, darkened, with ripples
                my = 2 * horizon - y - 1
                ripple = math.sin(x * 0.35 + y * 1.7) * 1.5 * (y - horizon) / 20.0
                c = sky(min(w - 1, max(0, x + ripple)), max(0, my))
                c = mix(c, (16, 28, 60), 0.35 + (y - horizon) / 80.0)
                if abs(x - sun[0] + ripple * 2) < 6 - (y - horizon) * 0.1 and (y + x // 3) % 3 == 0:
                    c = mix(c, (255, 230, 170), 0.6)
            o = (y * w + x) * 4
            rgba[o:o + 4] = bytes((clamp(c[0]), clamp(c[1]), clamp(c[2]), 255))
    return png(w, h, rgba, comment="Evening lake; made for kolvik by examples/make-examples.py")


# ------------------------------------------------------------------ GIF writer

def lzw_literals(indices, mincode):
    """LZW data that holds every pixel as a literal code, with a clear code
    often enough that the code width never grows: valid for every decoder."""
    clear, end = 1 << mincode, (1 << mincode) + 1
    width = mincode + 1
    room = (1 << width) - (end + 1) - 1  # codes a decoder may add before widening
    codes = []
    for i, v in enumerate(indices):
        if i % room == 0:
            codes.append(clear)
        codes.append(v)
    codes.append(end)
    bits, nbits, data = 0, 0, bytearray()
    for c in codes:
        bits |= c << nbits
        nbits += width
        while nbits >= 8:
            data.append(bits & 255)
            bits >>= 8
            nbits -= 8
    if nbits:
        data.append(bits & 255)
    blocks = bytearray([mincode])
    for i in range(0, len(data), 255):
        part = data[i:i + 255]
        blocks += bytes([len(part)]) + part
    blocks.append(0)
    return bytes(blocks)


def gif(w, h, table, frames, delay=12):
    size = max(2, 1 << (len(table) - 1).bit_length())
    code = size.bit_length() - 2  # table holds 2 ** (code + 1) entries
    pal = b"".join(bytes(hexrgb(c)) for c in table) + b"\0\0\0" * (size - len(table))
    data = bytearray(b"GIF89a" + struct.pack("<HHBBB", w, h, 0x80 | code, 0, 0) + pal)
    if len(frames) > 1:
        data += b"\x21\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00"  # loop for ever
    for f in frames:
        data += b"\x21\xf9\x04\x00" + struct.pack("<H", delay) + b"\x00\x00"
        data += b"\x2c" + struct.pack("<HHHHB", 0, 0, w, h, 0)
        data += lzw_literals(f, max(2, code + 1))
    data += b"\x3b"
    return bytes(data)


def bounce():
    """Four frames of a ball bouncing on a floor, 32 x 32, eight colours."""
    table = [0x1c1830, 0x3a3460, 0x6a5ea0, 0xf0e6d0, 0xe04a3a, 0xa02a30, 0xffb080, 0x5a2a40]
    frames = []
    for k, (by, squash) in enumerate(((8, 1.0), (15, 1.0), (21, 1.3), (15, 1.0))):
        f = []
        for y in range(32):
            for x in range(32):
                v = 0 if y < 27 else 1 if (x + y) % 4 else 2
                if y == 27:
                    v = 2
                rx, ry = 6.0 * squash, 6.0 / squash
                dx, dy = (x + 0.5 - 16) / rx, (y + 0.5 - by) / ry
                if y >= 27 and abs(x + 0.5 - 16) < 4 + (21 - by) * -0.3 + 3 and y == 28:
                    v = 7  # shadow
                if dx * dx + dy * dy <= 1:
                    s = -dx * 0.6 - dy * 0.7
                    v = 6 if s > 0.55 else 4 if s > -0.25 else 5
                f.append(v)
        frames.append(f)
    return gif(32, 32, table, frames)


# ----------------------------------------------------------------- palettes

KOLVIK16 = [
    ("Night", 0x14101E), ("Plum", 0x3B2D4F), ("Heather", 0x6B4A7A), ("Rose", 0xB0608A),
    ("Salmon", 0xE8847A), ("Peach", 0xF5C28A), ("Cream", 0xFAF0D2), ("Leaf", 0x9AD46A),
    ("Fern", 0x4A9A50), ("Pine", 0x245A4A), ("Sea", 0x2A6F9A), ("Sky", 0x5AB0E0),
    ("Ice", 0xA0E0F0), ("Stone", 0x8A8A96), ("Bark", 0x7A4A2A), ("Ember", 0xD4402A),
]

DUSK8 = [0x1B1030, 0x3D1F4F, 0x6E2F5E, 0xA8445C, 0xE0694F, 0xF7A35C, 0xFCD98A, 0xFFF5D6]

MOSS4 = [0x1E3A1E, 0x3F6B2F, 0x8AAB3C, 0xC8DC8A]


def gpl():
    lines = ["GIMP Palette", "Name: kolvik 16", "Columns: 8", "# sixteen colours picked for kolvik's examples"]
    for name, c in KOLVIK16:
        r, g, b = hexrgb(c)
        lines.append("%3d %3d %3d\t%s" % (r, g, b, name))
    return ("\n".join(lines) + "\n").encode()


def jasc():
    lines = ["JASC-PAL", "0100", str(len(DUSK8))]
    lines += ["%d %d %d" % hexrgb(c) for c in DUSK8]
    return ("\r\n".join(lines) + "\r\n").encode()


def paintnet():
    lines = [
        ";paint.net Palette File",
        ";Pastels for kolvik's examples: AARRGGBB, or RRGGBB for opaque colours",
        "FFF4B6C2", "FFFFD8BE", "FFFFF1B5", "FFC9F2C7", "FFB5EAD7", "FFB8E0F6",
        "FFC7CEEA", "FFE2C2F0", "FFFFFF", "8E8AA8", "5A5670", "2E2B3A",
    ]
    return ("\r\n".join(lines) + "\r\n").encode()


def srgb_to_lab(rgb):
    def lin(c):
        c /= 255.0
        return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4
    r, g, b = (lin(c) for c in rgb)
    x = (0.4124 * r + 0.3576 * g + 0.1805 * b) / 0.95047
    y = 0.2126 * r + 0.7152 * g + 0.0722 * b
    z = (0.0193 * r + 0.1192 * g + 0.9505 * b) / 1.08883
    f = lambda t: t ** (1 / 3) if t > 0.008856 else 7.787 * t + 16 / 116
    return 116 * f(y) - 16, 500 * (f(x) - f(y)), 200 * (f(y) - f(z))


def aco():
    """Sepia tones, one record per colour space kolvik reads: RGB, HSB, CMYK,
    L*a*b*, grey and wide CMYK. Version 1 section, then version 2 with names."""
    def rgb(name, c):
        return name, 0, [v * 257 for v in hexrgb(c)] + [0]

    def hsb(name, hdeg, s, v):
        return name, 1, [round(hdeg / 360 * 65535), round(s * 65535), round(v * 65535), 0]

    def cmyk(name, c):  # 65535 means no ink
        return name, 2, [round(v / 255 * 65535) for v in hexrgb(c)] + [65535]

    def lab(name, c):
        L, a, b = srgb_to_lab(hexrgb(c))
        return name, 7, [round(L * 100), round(a * 100) & 0xFFFF, round(b * 100) & 0xFFFF, 0]

    def grey(name, g):
        return name, 8, [round(g / 255 * 10000) + 1, 0, 0, 0]

    def widecmyk(name, c):  # 0 means no ink, 10000 full ink
        r, g, b = hexrgb(c)
        k = 1 - max(r, g, b) / 255
        return name, 9, [round((1 - r / 255 / (1 - k)) * 10000), round((1 - g / 255 / (1 - k)) * 10000),
                         round((1 - b / 255 / (1 - k)) * 10000), round(k * 10000)]

    recs = [
        rgb("Ink", 0x2B1D14), hsb("Umber", 28, 0.62, 0.40), cmyk("Tan", 0xA67C52),
        lab("Sand", 0xC4A074), rgb("Paper", 0xECE2D0), grey("Silver", 168), widecmyk("Sienna", 0x785434),
    ]
    v1 = struct.pack(">HH", 1, len(recs)) + b"".join(struct.pack(">HHHHH", s, *v) for _, s, v in recs)
    v2 = struct.pack(">HH", 2, len(recs))
    for name, s, v in recs:
        u = name.encode("utf-16-be") + b"\0\0"
        v2 += struct.pack(">HHHHHI", s, *v, len(u) // 2) + u
    return v1 + v2


def ase():
    """Sea colours in a group: RGB, CMYK and grey entries."""
    def block(kind, body):
        return struct.pack(">HI", kind, len(body)) + body

    def name(s):
        u = s.encode("utf-16-be") + b"\0\0"
        return struct.pack(">H", len(u) // 2) + u

    def entry(n, model, vals):
        return block(1, name(n) + model + struct.pack(">%df" % len(vals), *vals) + struct.pack(">H", 2))

    blocks = [block(0xC001, name("Ocean"))]
    for n, c in (("Abyss", 0x0B1D33), ("Deep", 0x14406B), ("Teal", 0x1F7A8C), ("Lagoon", 0x4FB3A9),
                 ("Foam", 0xD8F3F0)):
        blocks.append(entry(n, b"RGB ", [v / 255 for v in hexrgb(c)]))
    blocks.append(entry("Coral", b"CMYK", [0.0, 0.55, 0.6, 0.05]))
    blocks.append(entry("Sand", b"CMYK", [0.0, 0.1, 0.3, 0.1]))
    blocks.append(entry("Mist", b"Gray", [0.6]))
    blocks.append(block(0xC002, b""))
    return b"ASEF" + struct.pack(">HHI", 1, 0, len(blocks)) + b"".join(blocks)


def moss():
    """A GIF whose global colour table is the palette: four greens, one pixel each."""
    return gif(4, 1, MOSS4, [[0, 1, 2, 3]])


STRIP8 = [0x2D1B2E, 0x5B3A56, 0x8C5A5A, 0xC98F6B, 0xF2D3A0, 0x9EC4B0, 0x4F8A8B, 0x25485C]


def strip():
    """A picture used as a palette: eight flat swatches of 4 x 4 pixels in a row."""
    w, h = 4 * len(STRIP8), 4
    rgba = bytearray()
    for y in range(h):
        for x in range(w):
            rgba += bytes(hexrgb(STRIP8[x // 4]) + (255,))
    return png(w, h, rgba, comment="This comment stays behind: palette images give colours only")


# ------------------------------------------------------------- pixel art

def hueindex(rgb):
    """kolvik's hue index of a colour (0 blue, 43 cyan, 85 green, 128 yellow, 171 red, 213 magenta)."""
    r, g, b = rgb
    v, lo = max(rgb), min(rgb)
    if v == 0 or v == lo:
        return 0
    d = v - lo
    q = lambda num: int(num * 43 / d)  # truncates toward zero, as kolvik does
    h = q(g - r) if b == v else 85 + q(r - b) if g == v else 171 + q(b - g)
    return h + 256 if h < 0 else h


def ramp(hue, shades):
    """One hue index, darkest first: each (saturation, value) pair becomes the
    colour of that hue closest to them, so -g keeps the ramp in one row."""
    out = []
    for sat, val in shades:
        v = round(val * 255)
        best = None
        # Not every (saturation, value) has a colour of exactly this hue, so
        # the smallest channel may move a little too.
        for lo in range(round(v * (1 - sat)) - 3, round(v * (1 - sat)) + 4):
            for big, middle in ((0, 1), (0, 2), (1, 0), (1, 2), (2, 0), (2, 1)):
                for mid in range(lo, v + 1):
                    c = [lo] * 3
                    c[big], c[middle] = v, mid
                    cost = abs(lo - round(v * (1 - sat))) * 4 + mid - lo
                    if hueindex(tuple(c)) == hue and (best is None or cost < best[0]):
                        best = (cost, tuple(c))
        out.append(best[1][0] << 16 | best[1][1] << 8 | best[1][2])
    return out


# Six materials, a hue each, as a pixel artist picks them: darker shades more
# saturated, lighter ones less.
RAMPS = {
    "red": ramp(175, [(0.85, 0.35), (0.8, 0.55), (0.75, 0.75), (0.6, 0.92), (0.4, 1.0)]),
    "green": ramp(95, [(0.8, 0.3), (0.75, 0.48), (0.7, 0.66), (0.55, 0.82), (0.35, 0.95)]),
    "violet": ramp(230, [(0.75, 0.35), (0.7, 0.55), (0.6, 0.75), (0.45, 0.9), (0.28, 1.0)]),
    "gold": ramp(140, [(0.85, 0.45), (0.8, 0.68), (0.7, 0.88), (0.45, 1.0)]),
    "wood": ramp(158, [(0.7, 0.14), (0.65, 0.25), (0.6, 0.38), (0.55, 0.53), (0.5, 0.68)]),
    "stone": ramp(20, [(0.3, 0.2), (0.25, 0.3), (0.2, 0.4), (0.16, 0.52)]),
}
OUTLINE = RAMPS["wood"][0]
GLASS = ramp(43, [(0.12, 0.9)])[0]
SHINE = 0xFFFFFF


def potions():
    """Pixel art: three potions on a shelf before a brick wall, 32 x 32 at 4x,
    a few colours in ramps of six hues, as pixel art is drawn."""
    n, scale = 32, 4
    grid = [[None] * n for _ in range(n)]
    for y in range(n):
        for x in range(n):
            if y >= 24:  # the shelf's board and its front
                c = RAMPS["wood"][{24: 4, 25: 3, 26: 2}.get(y, 1)]
            elif y % 4 == 3 or (x + (y // 4 % 2) * 4) % 8 == 7:
                c = RAMPS["stone"][0]  # mortar
            else:
                c = RAMPS["stone"][1 + int(hash2(x // 8, y // 4, 5) * 2.99)]
                if y % 4 == 0:
                    c = RAMPS["stone"][3]
            grid[y][x] = c
    light = (-0.5, -0.6, 0.62)
    drawn = [[False] * n for _ in range(n)]
    for hue, cx, cy, r, level in (("red", 7.0, 18.5, 5.0, 16), ("green", 16.5, 16.5, 7.0, 13), ("violet", 26.0, 19.5, 4.0, 18)):
        ramp = RAMPS[hue]
        for y in range(n):
            for x in range(n):
                px, py = x + 0.5, y + 0.5
                dx, dy = (px - cx) / r, (py - cy) / r
                neck = abs(px - cx) <= 1.5 and cy - r - 3 <= py <= cy - r + 1
                if dx * dx + dy * dy <= 1.0:
                    nz = math.sqrt(max(0.0, 1 - dx * dx - dy * dy))
                    s = max(0.0, dx * light[0] + dy * light[1] + nz * light[2])
                    c = ramp[min(len(ramp) - 1, int(s * len(ramp)))] if py >= level else GLASS
                    if 0.85 < s and -0.75 < dx < -0.2 and -0.75 < dy < -0.2:
                        c = SHINE
                elif neck:
                    c = GLASS
                elif abs(px - cx) <= 2 and cy - r - 5 <= py < cy - r - 3:
                    g = RAMPS["gold"]
                    c = g[3] if px < cx - 1 else g[2] if px < cx else g[1] if px < cx + 1 else g[0]
                else:
                    continue
                grid[y][x] = c
                drawn[y][x] = True
    for y in range(n):  # a dark brown outline around the bottles
        for x in range(n):
            if not drawn[y][x] and y < 24 and any(
                0 <= x + dx < n and 0 <= y + dy < n and drawn[y + dy][x + dx]
                for dx, dy in ((1, 0), (-1, 0), (0, 1), (0, -1))
            ):
                grid[y][x] = OUTLINE
    w = h = n * scale
    rgba = bytearray()
    for y in range(h):
        for x in range(w):
            rgba += bytes(hexrgb(grid[y // scale][x // scale]) + (255,))
    return png(w, h, rgba)


# The built-in palette of kolvik, in its order (src/cli/cli.cpp).
BUILTIN24 = [
    0x000000, 0xFF0000, 0xFF00FF, 0x0000FF, 0x00FFFF, 0x00FF00, 0xFFFF00, 0x7F0000, 0x7F007F, 0x00007F,
    0x007F7F, 0x007F00, 0x827F00, 0x000000, 0x191919, 0x333333, 0x4C4C4C, 0x666666, 0x7F7F7F, 0x999999,
    0xB2B2B2, 0xCCCCCC, 0xE5E5E5, 0xFFFFFF,
]


def swatches():
    """The built-in palette as swatches of 16 x 16, entries 0-11 in the top row, 12-23 below."""
    size, per = 16, 12
    w, h = size * per, size * 2
    rgba = bytearray()
    for y in range(h):
        for x in range(w):
            rgba += bytes(hexrgb(BUILTIN24[y // size * per + x // size]) + (255,))
    return png(w, h, rgba)


def main():
    out("sprite.png", sprite())
    out("landscape.png", landscape())
    out("bounce.gif", bounce())
    out("potions.png", potions())
    out("builtin24.png", swatches())
    out("palettes/kolvik16.gpl", gpl())
    out("palettes/dusk8.pal", jasc())
    out("palettes/pastel.txt", paintnet())
    out("palettes/sepia.aco", aco())
    out("palettes/ocean.ase", ase())
    out("palettes/moss4.gif", moss())
    out("palettes/strip8.png", strip())


if __name__ == "__main__":
    main()
