#!/usr/bin/python3
"""Draws the page application's own images and its display font.

Run by hand when a picture or a glyph changes (needs python3-fonttools); the
outputs are committed, so the build does not run this. Output is
deterministic.
"""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
UI = os.path.dirname(HERE)

# 5x7 glyphs: one string per row, "#" is ink.
GLYPHS = {
    "0": [" ### ", "#   #", "#  ##", "# # #", "##  #", "#   #", " ### "],
    "1": ["  #  ", " ##  ", "  #  ", "  #  ", "  #  ", "  #  ", " ### "],
    "2": [" ### ", "#   #", "    #", "   # ", "  #  ", " #   ", "#####"],
    "3": ["#####", "   # ", "  #  ", "   # ", "    #", "#   #", " ### "],
    "4": ["   # ", "  ## ", " # # ", "#  # ", "#####", "   # ", "   # "],
    "5": ["#####", "#    ", "#### ", "    #", "    #", "#   #", " ### "],
    "6": ["  ## ", " #   ", "#    ", "#### ", "#   #", "#   #", " ### "],
    "7": ["#####", "    #", "   # ", "  #  ", " #   ", " #   ", " #   "],
    "8": [" ### ", "#   #", "#   #", " ### ", "#   #", "#   #", " ### "],
    "9": [" ### ", "#   #", "#   #", " ####", "    #", "   # ", " ##  "],
    "A": [" ### ", "#   #", "#   #", "#####", "#   #", "#   #", "#   #"],
    "B": ["#### ", "#   #", "#   #", "#### ", "#   #", "#   #", "#### "],
    "C": [" ### ", "#   #", "#    ", "#    ", "#    ", "#   #", " ### "],
    "D": ["#### ", "#   #", "#   #", "#   #", "#   #", "#   #", "#### "],
    "E": ["#####", "#    ", "#    ", "#### ", "#    ", "#    ", "#####"],
    "F": ["#####", "#    ", "#    ", "#### ", "#    ", "#    ", "#    "],
    "G": [" ### ", "#   #", "#    ", "# ###", "#   #", "#   #", " ####"],
    "H": ["#   #", "#   #", "#   #", "#####", "#   #", "#   #", "#   #"],
    "I": [" ### ", "  #  ", "  #  ", "  #  ", "  #  ", "  #  ", " ### "],
    "J": ["  ###", "   # ", "   # ", "   # ", "   # ", "#  # ", " ##  "],
    "K": ["#   #", "#  # ", "# #  ", "##   ", "# #  ", "#  # ", "#   #"],
    "L": ["#    ", "#    ", "#    ", "#    ", "#    ", "#    ", "#####"],
    "M": ["#   #", "## ##", "# # #", "# # #", "#   #", "#   #", "#   #"],
    "N": ["#   #", "#   #", "##  #", "# # #", "#  ##", "#   #", "#   #"],
    "O": [" ### ", "#   #", "#   #", "#   #", "#   #", "#   #", " ### "],
    "P": ["#### ", "#   #", "#   #", "#### ", "#    ", "#    ", "#    "],
    "Q": [" ### ", "#   #", "#   #", "#   #", "# # #", "#  # ", " ## #"],
    "R": ["#### ", "#   #", "#   #", "#### ", "# #  ", "#  # ", "#   #"],
    "S": [" ####", "#    ", "#    ", " ### ", "    #", "    #", "#### "],
    "T": ["#####", "  #  ", "  #  ", "  #  ", "  #  ", "  #  ", "  #  "],
    "U": ["#   #", "#   #", "#   #", "#   #", "#   #", "#   #", " ### "],
    "V": ["#   #", "#   #", "#   #", "#   #", "#   #", " # # ", "  #  "],
    "W": ["#   #", "#   #", "#   #", "# # #", "# # #", "# # #", " # # "],
    "X": ["#   #", "#   #", " # # ", "  #  ", " # # ", "#   #", "#   #"],
    "Y": ["#   #", "#   #", " # # ", "  #  ", "  #  ", "  #  ", "  #  "],
    "Z": ["#####", "    #", "   # ", "  #  ", " #   ", "#    ", "#####"],
    ":": ["     ", "  #  ", "  #  ", "     ", "  #  ", "  #  ", "     "],
    ".": ["     ", "     ", "     ", "     ", "     ", " ##  ", " ##  "],
    ",": ["     ", "     ", "     ", "     ", " ##  ", "  #  ", " #   "],
    "-": ["     ", "     ", "     ", "#####", "     ", "     ", "     "],
    "+": ["     ", "  #  ", "  #  ", "#####", "  #  ", "  #  ", "     "],
    "/": ["     ", "    #", "   # ", "  #  ", " #   ", "#    ", "     "],
    "!": ["  #  ", "  #  ", "  #  ", "  #  ", "  #  ", "     ", "  #  "],
    "?": [" ### ", "#   #", "    #", "   # ", "  #  ", "     ", "  #  "],
    "(": ["   # ", "  #  ", " #   ", " #   ", " #   ", "  #  ", "   # "],
    ")": [" #   ", "  #  ", "   # ", "   # ", "   # ", "  #  ", " #   "],
    "%": ["##   ", "##  #", "   # ", "  #  ", " #   ", "#  ##", "   ##"],
    "'": ["  #  ", "  #  ", " #   ", "     ", "     ", "     ", "     "],
    "=": ["     ", "     ", "#####", "     ", "#####", "     ", "     "],
    "_": ["     ", "     ", "     ", "     ", "     ", "     ", "#####"],
    " ": ["     "] * 7,
}

GLYPH_NAMES = {":": "colon", ".": "period", ",": "comma", "-": "hyphen", "+": "plus",
               "/": "slash", "!": "exclam", "?": "question", "(": "parenleft",
               ")": "parenright", "%": "percent", "'": "quotesingle", "=": "equal",
               "_": "underscore", " ": "space"}


def make_font(path):
    from fontTools.fontBuilder import FontBuilder
    from fontTools.pens.ttGlyphPen import TTGlyphPen

    cell, advance = 100, 600
    names = [".notdef"]
    glyphs, metrics, cmap = {}, {}, {}

    def draw(rows):
        pen = TTGlyphPen(None)
        for r, row in enumerate(rows):
            for c, ch in enumerate(row):
                if ch != "#":
                    continue
                x0, y1 = 50 + c * cell, (7 - r) * cell
                x1, y0 = x0 + cell, y1 - cell
                pen.moveTo((x0, y0)); pen.lineTo((x0, y1)); pen.lineTo((x1, y1)); pen.lineTo((x1, y0))
                pen.closePath()
        return pen.glyph()

    glyphs[".notdef"] = draw(["#####", "#   #", "#   #", "#   #", "#   #", "#   #", "#####"])
    metrics[".notdef"] = (advance, 50)
    for ch, rows in GLYPHS.items():
        name = GLYPH_NAMES.get(ch, ch if not ch.isdigit() else "uni%04X" % ord(ch))
        names.append(name)
        glyphs[name] = draw(rows)
        metrics[name] = (advance, 50 if name != "space" else 0)
        cmap[ord(ch)] = name
        if ch.isalpha():
            cmap[ord(ch.lower())] = name

    fb = FontBuilder(1000, isTTF=True)
    fb.setupGlyphOrder(names)
    fb.setupCharacterMap(cmap)
    fb.setupGlyf(glyphs)
    fb.setupHorizontalMetrics(metrics)
    fb.setupHorizontalHeader(ascent=800, descent=-200)
    fb.setupNameTable({"familyName": "E1234", "styleName": "Regular",
                       "uniqueFontIdentifier": "Tavori:E1234-Regular",
                       "fullName": "E1234 Regular", "psName": "E1234-Regular",
                       "version": "Version 1.000"})
    fb.setupOS2(sTypoAscender=800, sTypoDescender=-200, usWinAscent=800, usWinDescent=200)
    fb.setupPost()
    fb.setupHead(unitsPerEm=1000, created=0, modified=0)
    fb.font["head"].created = 0
    fb.font["head"].modified = 0
    fb.font.recalcTimestamp = False
    fb.save(path)


# ---- pictures: supersampled shapes into RGBA ----

def render(w, h, paint, ss=3):
    """paint(x, y) -> (r, g, b, a) floats 0..1 at a point; averaged over ss*ss samples."""
    out = bytearray()
    for y in range(h):
        out.append(0)  # PNG filter: none
        for x in range(w):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(ss):
                for sx in range(ss):
                    r, g, b, a = paint(x + (sx + 0.5) / ss, y + (sy + 0.5) / ss)
                    acc[0] += r * a; acc[1] += g * a; acc[2] += b * a; acc[3] += a
            n = ss * ss
            a = acc[3] / n
            if a > 0:
                px = [acc[0] / acc[3], acc[1] / acc[3], acc[2] / acc[3], a]
            else:
                px = [0, 0, 0, 0]
            out.extend(max(0, min(255, round(v * 255))) for v in px)
    return bytes(out)


def png(w, h, raw):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def over(top, bottom):
    ta = top[3]
    ba = bottom[3] * (1 - ta)
    a = ta + ba
    if a == 0:
        return (0, 0, 0, 0)
    return tuple((top[i] * ta + bottom[i] * ba) / a for i in range(3)) + (a,)


def rounded_rect(x, y, x0, y0, x1, y1, r):
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r and x0 <= x <= x1 and y0 <= y <= y1


def text_ink(x, y, text, left, top, scale):
    """True where the 5x7 text, each glyph pixel `scale` wide, has ink."""
    col = math.floor((x - left) / scale)
    row = math.floor((y - top) / scale)
    if row < 0 or row >= 7 or col < 0:
        return False
    i, c = divmod(col, 6)
    if i >= len(text) or c >= 5:
        return False
    return GLYPHS[text[i]][row][c] == "#"


def buy_button(x, y):
    w, h = 300, 120
    if not rounded_rect(x, y, 4, 4, w - 4, h - 4, 52):
        return (0, 0, 0, 0)
    t = x / w
    base = (1.0, 0.23 + 0.35 * t, 0.19 * (1 - t), 1.0)
    if y < h * 0.45:  # a soft highlight on the upper half
        base = over((1, 1, 1, 0.18), base)
    return base  # the label is the page's text, drawn over the image


def arrow(x, y):
    w, h = 230, 300

    def inside(x, y, grow):
        shaft = abs(x - w / 2) <= 40 + grow and 10 - grow <= y <= 170
        head = 150 - grow <= y <= 290 + grow and abs(x - w / 2) <= (290 - y) * 0.75 + grow * 1.3
        return shaft or head

    if inside(x, y, 0):
        return (1.0, 0.85, 0.1, 1.0)
    if inside(x, y, 8):
        return (1, 1, 1, 1)
    return (0, 0, 0, 0)


def avatar(bg, face):
    def paint(x, y):
        cx = cy = 128
        if (x - cx) ** 2 + (y - cy) ** 2 > 124 ** 2:
            return (0, 0, 0, 0)
        return face(x, y) or bg
    return paint


def bot_face(x, y):
    if rounded_rect(x, y, 64, 80, 192, 190, 24):
        for ex in (100, 156):
            if (x - ex) ** 2 + (y - 128) ** 2 <= 14 ** 2:
                return (0.12, 0.45, 0.95, 1)
        if 100 <= x <= 156 and 158 <= y <= 166:
            return (0.12, 0.45, 0.95, 1)
        return (1, 1, 1, 1)
    if abs(x - 128) <= 5 and 50 <= y <= 80 or (x - 128) ** 2 + (y - 46) ** 2 <= 10 ** 2:
        return (1, 1, 1, 1)
    return None


def self_face(x, y):
    if (x - 128) ** 2 + (y - 98) ** 2 <= 42 ** 2:
        return (1, 1, 1, 1)
    if y >= 150 and ((x - 128) / 78) ** 2 + ((y - 216) / 70) ** 2 <= 1:
        return (1, 1, 1, 1)
    return None


def icon(x, y):
    if not rounded_rect(x, y, 4, 4, 124, 124, 26):
        return (0, 0, 0, 0)
    t = y / 128
    base = (0.05, 0.55 + 0.25 * t, 0.35, 1)
    if text_ink(x, y, "T", 64 - 2.5 * 14, 64 - 3.5 * 14, 14):
        return (1, 1, 1, 1)
    return base


def ico(size, rgba):
    """One 32-bit image as a BMP inside an ICO file."""
    rows = [rgba[1 + y * (size * 4 + 1):(y + 1) * (size * 4 + 1)] for y in range(size)]
    pixels = bytearray()
    for row in reversed(rows):  # bottom-up, BGRA
        for i in range(0, len(row), 4):
            r, g, b, a = row[i:i + 4]
            pixels += bytes((b, g, r, a))
    mask = bytes(((size + 31) // 32) * 4 * size)
    bmp = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, len(pixels) + len(mask),
                      0, 0, 0, 0) + bytes(pixels) + mask
    head = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(bmp), 6 + 16)
    return head + entry + bmp


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def main():
    write(os.path.join(UI, "src/assets/buy.png"), png(300, 120, render(300, 120, buy_button)))
    write(os.path.join(UI, "src/assets/arrow.png"), png(230, 300, render(230, 300, arrow)))
    write(os.path.join(UI, "public/images/avatar/bot.png"),
          png(256, 256, render(256, 256, avatar((0.12, 0.45, 0.95, 1), bot_face), ss=2)))
    write(os.path.join(UI, "public/images/avatar/self.png"),
          png(256, 256, render(256, 256, avatar((0.1, 0.7, 0.4, 1), self_face), ss=2)))
    write(os.path.join(UI, "public/favicon.ico"), ico(128, render(128, 128, icon)))
    make_font(os.path.join(UI, "src/assets/E1234-Regular.ttf"))


if __name__ == "__main__":
    main()
