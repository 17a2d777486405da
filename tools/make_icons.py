#!/usr/bin/python3
"""Draws Tavori's icon and writes icons/: the PNG sizes, icon.ico, icon.icns and the raw
128x128 RGBA window icon. Standard library only, so it runs on a bare Debian."""
import struct
import sys
import zlib
from pathlib import Path


def clamp(v):
    return max(0.0, min(1.0, v))


def pixel(u, v, px):
    """Colour at normalised (u, v) in [0,1]; px is one pixel in normalised units."""
    # Rounded square.
    r = 0.2
    dx = max(abs(u - 0.5) - (0.5 - r), 0.0)
    dy = max(abs(v - 0.5) - (0.5 - r), 0.0)
    d = (dx * dx + dy * dy) ** 0.5 - r
    a = clamp(0.5 - d / px)
    t = clamp((u + v) / 2)
    bg = (0x5b + (0x17 - 0x5b) * t, 0x5b + (0xc3 - 0x5b) * t, 0xd6 + (0xb2 - 0xd6) * t)
    # A white "T": a bar and a stem.
    bar = clamp(min(u - 0.22, 0.78 - u, v - 0.24, 0.40 - v) / px + 0.5)
    stem = clamp(min(u - 0.42, 0.58 - u, v - 0.24, 0.80 - v) / px + 0.5)
    white = max(bar, stem)
    # The red "live" dot.
    dd = ((u - 0.74) ** 2 + (v - 0.72) ** 2) ** 0.5 - 0.09
    red = clamp(0.5 - dd / px)
    col = [bg[i] * (1 - white) + 255 * white for i in range(3)]
    col = [col[i] * (1 - red) + (0xff, 0x3b, 0x4f)[i] * red for i in range(3)]
    return tuple(int(round(c)) for c in col) + (int(round(255 * a)),)


def rgba(size):
    px = 1.0 / size
    out = bytearray()
    for y in range(size):
        for x in range(size):
            out += bytes(pixel((x + 0.5) / size, (y + 0.5) / size, px))
    return bytes(out)


def png(size, data):
    rows = b"".join(b"\x00" + data[y * size * 4:(y + 1) * size * 4] for y in range(size))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def ico(images):
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, blobs = b"", b""
    for size, blob in images:
        dim = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(blob), offset)
        offset += len(blob)
        blobs += blob
    return head + entries + blobs


def icns(images):
    body = b"".join(kind + struct.pack(">I", len(blob) + 8) + blob for kind, blob in images)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def main():
    out = Path(sys.argv[1] if len(sys.argv) > 1 else "icons")
    out.mkdir(parents=True, exist_ok=True)
    raw = {s: rgba(s) for s in (16, 32, 48, 128, 256)}
    pngs = {s: png(s, raw[s]) for s in raw}
    (out / "32x32.png").write_bytes(pngs[32])
    (out / "128x128.png").write_bytes(pngs[128])
    (out / "128x128@2x.png").write_bytes(pngs[256])
    (out / "icon.png").write_bytes(pngs[256])
    (out / "icon.ico").write_bytes(ico([(s, pngs[s]) for s in (16, 32, 48, 256)]))
    (out / "icon.icns").write_bytes(icns([(b"icp4", pngs[16]), (b"icp5", pngs[32]),
                                          (b"ic07", pngs[128]), (b"ic08", pngs[256])]))
    (out / "window-icon-128.rgba").write_bytes(raw[128])


if __name__ == "__main__":
    main()
