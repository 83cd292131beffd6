"""The worlds shipped with sorvat, drawn with numpy (black occupied, white
free, mid-grey unknown; top picture row first), and as maps.

- ``floor_plan()``: a 20 m x 15 m indoor floor (400 x 300 cells at 0.05 m):
  outer walls, rooms joined by doorways, furniture and an unmapped corner.
- ``track()``: a closed race track (360 x 240 cells at 0.05 m) between walls.

``world_map(name)`` gives one of them as a ``Map`` of a backend.
"""

import numpy as np

__all__ = ["floor_plan", "track", "world_map", "RESOLUTION", "WORLDS"]

FREE, UNKNOWN, OCC = 255, 128, 0
RESOLUTION = 0.05  # metres per cell of the shipped worlds


def floor_plan():
    h, w = 300, 400  # rows (y, top row first in the picture), columns (x)
    img = np.full((h, w), FREE, np.uint8)
    t = 4  # wall thickness in cells (0.2 m)
    img[:t, :] = img[-t:, :] = OCC
    img[:, :t] = img[:, -t:] = OCC
    # interior walls: a corridor along y = 150 and three rooms above/below
    img[140:140 + t, :] = OCC
    for x in (130, 270):
        img[:, x:x + t] = OCC
    # doorways (1.2 m wide) through the interior walls
    for x0 in (50, 190, 330):
        img[140:140 + t, x0:x0 + 24] = FREE
    for x in (130, 270):
        img[60:84, x:x + t] = FREE
        img[220:244, x:x + t] = FREE
    # furniture: tables, shelves, a column
    for (r0, c0, rh, cw) in [(30, 30, 20, 40), (200, 40, 30, 30), (40, 300, 60, 14),
                             (210, 180, 24, 50), (60, 180, 16, 16), (250, 320, 20, 50)]:
        img[r0:r0 + rh, c0:c0 + cw] = OCC
    yy, xx = np.mgrid[:h, :w]
    img[(yy - 100) ** 2 + (xx - 215) ** 2 < 8 ** 2] = OCC
    # an unmapped corner behind the last room
    img[t:40, w - 60:w - t] = UNKNOWN
    return img


def track():
    h, w = 240, 360
    yy, xx = np.mgrid[:h, :w].astype(np.float64)
    cy, cx = h / 2, w / 2

    def superellipse(ry, rx):
        return (np.abs((yy - cy) / ry) ** 4 + np.abs((xx - cx) / rx) ** 4) ** 0.25

    outer, inner = superellipse(110, 170), superellipse(60, 120)
    img = np.full((h, w), OCC, np.uint8)
    img[(outer < 1.0) & (inner > 1.0)] = FREE
    return img


WORLDS = {"floor_plan": floor_plan, "track": track}


def world_map(name, backend=None):
    """The shipped world ``name`` ("floor_plan" or "track") as a map of
    ``backend`` (default the CPU module), origin at the centre of its
    bottom-left cell, 0.05 m per cell."""
    from . import _native_host

    draw = WORLDS.get(name)
    if draw is None:
        raise ValueError(f"unknown world {name!r}: use 'floor_plan' or 'track'")
    grey = draw()[::-1]
    states = np.select([grey == OCC, grey == FREE], [1, -1], 0).astype(np.int8)
    return (backend or _native_host).Map.from_array(np.ascontiguousarray(states), RESOLUTION)
