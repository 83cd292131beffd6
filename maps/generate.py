"""Draws the maps shipped with sorvat (run with the installed package, from
anywhere: .venv/bin/python maps/generate.py; writes next to this file).

- floor_plan.png: a 20 m x 15 m indoor floor (400 x 300 cells at 0.05 m): outer
  walls, rooms joined by doorways, furniture, and an unmapped (grey) corner.
- track.png: a closed race track (360 x 240 cells at 0.05 m) between two walls.
- small.pgm: a 24 x 16 test grid with a few obstacles and an unknown patch.

Black is occupied, white free, mid-grey unknown. The files are deterministic.
"""

from pathlib import Path

import numpy as np
from PIL import Image

from sorvat.worlds import FREE, OCC, UNKNOWN, floor_plan, track

HERE = Path(__file__).resolve().parent


def small():
    img = np.full((16, 24), FREE, np.uint8)
    img[0, :] = img[-1, :] = OCC
    img[:, 0] = img[:, -1] = OCC
    img[5:9, 8:10] = OCC
    img[10:12, 15:20] = UNKNOWN
    return img


def main():
    Image.fromarray(floor_plan()).save(HERE / "floor_plan.png", optimize=True)
    Image.fromarray(track()).save(HERE / "track.png", optimize=True)
    Image.fromarray(small()).save(HERE / "small.pgm")
    print("wrote floor_plan.png, track.png, small.pgm in", HERE)


if __name__ == "__main__":
    main()
