"""Map loading and the distance field on a large grid, side by side with SciPy.

Run: .venv/bin/python benchmarks/bench_map.py [--size 2000]
"""

import argparse
import tempfile
from pathlib import Path

import numpy as np
from PIL import Image
from scipy import ndimage

import sorvat
from common import median_seconds


def random_floor(size, rng):
    """A size x size picture: free space with 400 random rectangular obstacles."""
    img = np.full((size, size), 255, np.uint8)
    for _ in range(400):
        r, c = rng.integers(0, size, 2)
        h, w = rng.integers(2, size // 40, 2)
        img[r:r + h, c:c + w] = 0
    return img


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--size", type=int, default=2000)
    args = p.parse_args()
    n = args.size
    img = random_floor(n, np.random.default_rng(0))
    with tempfile.TemporaryDirectory() as tmp:
        png, pgm = Path(tmp) / "map.png", Path(tmp) / "map.pgm"
        Image.fromarray(img).save(png)
        Image.fromarray(img).save(pgm)
        t_png = median_seconds(lambda: sorvat.Map.load_image(str(png), 0.05, 0, 0, 0), repeats=5)
        t_pgm = median_seconds(lambda: sorvat.Map.load_image(str(pgm), 0.05, 0, 0, 0), repeats=5)
        t_pil = median_seconds(lambda: np.asarray(Image.open(png)), repeats=5)
        m = sorvat.Map.load_image(str(pgm), 0.05, 0, 0, 0)

    free = img[::-1] > 127
    t_dist = median_seconds(lambda: m.update_dist(10.0), repeats=5)
    t_cb = median_seconds(lambda: ndimage.distance_transform_cdt(free, metric="chessboard"), repeats=5)
    t_tc = median_seconds(lambda: ndimage.distance_transform_cdt(free, metric="taxicab"), repeats=5)
    t_edt = median_seconds(lambda: ndimage.distance_transform_edt(free), repeats=5)
    cells = n * n
    print(f"{n} x {n} cells ({cells / 1e6:.1f} M), median of 5")
    print(f"  load_image (PNG)              {t_png * 1e3:8.1f} ms  {t_png / cells * 1e9:6.2f} ns/cell")
    print(f"  load_image (PGM)              {t_pgm * 1e3:8.1f} ms  {t_pgm / cells * 1e9:6.2f} ns/cell")
    print(f"  Pillow decode only (PNG)      {t_pil * 1e3:8.1f} ms")
    print(f"  update_dist                   {t_dist * 1e3:8.1f} ms  {t_dist / cells * 1e9:6.2f} ns/cell")
    for name, t in [("cdt chessboard", t_cb), ("cdt taxicab", t_tc), ("edt", t_edt)]:
        print(f"  scipy {name:<22}  {t * 1e3:8.1f} ms  {t / cells * 1e9:6.2f} ns/cell"
              f"   scipy/sorvat {t / t_dist:5.2f}")


if __name__ == "__main__":
    main()
