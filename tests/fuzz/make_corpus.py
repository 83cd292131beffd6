"""Writes the seed corpus of the picture-loader fuzz target into corpus/:
small pictures of every kind the loader reads (PNG grey, colour, palette,
16-bit and interlaced; binary PGM 8 and 16 bits, PPM; BMP 24-bit, palette and
top-down) and the hostile kinds it must refuse (a BMP with an unknown
compression type, a PNG whose data inflates far beyond its header, a
truncated BMP, PGM headers claiming huge sizes).

Run: .venv/bin/python tests/fuzz/make_corpus.py   (the files are committed)
"""

import struct
import zlib
from pathlib import Path

import numpy as np
from PIL import Image

OUT = Path(__file__).resolve().parent / "corpus"


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png(width, height, raw, depth=8, color=0, interlace=0):
    header = struct.pack(">IIBBBBB", width, height, depth, color, 0, 0, interlace)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def adam7(pixels):
    out = b""
    for x0, y0, dx, dy in [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2),
                           (0, 1, 1, 2)]:
        for row in pixels[y0::dy, x0::dx]:
            out += b"\0" + row.tobytes()
    return out


def saved(image, name, **options):
    image.save(OUT / name, **options)
    return (OUT / name).read_bytes()


def main():
    OUT.mkdir(exist_ok=True)
    rng = np.random.default_rng(7)
    grey = np.where(rng.random((6, 9)) < 0.3, 0, 255).astype(np.uint8)
    saved(Image.fromarray(grey), "grey.png")
    saved(Image.fromarray(grey).convert("RGB"), "rgb.png")
    saved(Image.fromarray(grey).convert("P"), "palette.png")
    saved(Image.fromarray((grey.astype(np.uint16) * 257)), "deep.png")
    (OUT / "interlaced.png").write_bytes(png(9, 6, adam7(grey), interlace=1))
    (OUT / "grey.pgm").write_bytes(b"P5\n# a comment\n9 6\n255\n" + grey.tobytes())
    (OUT / "deep.pgm").write_bytes(b"P5 9 6 65535\n" + (grey.astype(">u2") * 257).tobytes())
    (OUT / "colour.ppm").write_bytes(b"P6 9 6 255\n" + np.repeat(grey, 3).tobytes())
    bmp = saved(Image.fromarray(grey).convert("RGB"), "rgb.bmp")
    saved(Image.fromarray(grey), "palette.bmp")
    top = bytearray(bmp)
    offset = struct.unpack("<I", top[10:14])[0]
    width, height = struct.unpack("<ii", top[18:26])
    row = (width * 3 + 3) // 4 * 4
    rows = [top[offset + k * row:offset + (k + 1) * row] for k in range(height)]
    top[22:26] = struct.pack("<i", -height)
    top[offset:] = b"".join(reversed(rows))
    (OUT / "top_down.bmp").write_bytes(bytes(top))
    # what must be refused
    odd = bytearray(bmp)
    odd[30:34] = struct.pack("<I", 0x80000000)
    (OUT / "compression_80000000.bmp").write_bytes(bytes(odd))
    (OUT / "truncated.bmp").write_bytes(bmp[: len(bmp) - row])
    (OUT / "bomb.png").write_bytes(png(10, 10, bytes(1_000_000)))
    (OUT / "huge.pgm").write_bytes(b"P5 2147483647 2147483647 255\n" + bytes(16))
    (OUT / "huger.ppm").write_bytes(b"P6 4294967296 4294967296 65535\n" + bytes(16))


if __name__ == "__main__":
    main()
