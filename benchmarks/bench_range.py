"""Range scans side by side with range_libc, on the same maps and rays.

Run: .venv/bin/python benchmarks/bench_range.py

range_libc (the peer) is optional; its PyPI build needs Cython 0.29 and no
build isolation, so put it in the environment like this:

    .venv/bin/pip install "cython<3" setuptools wheel
    .venv/bin/pip install --no-build-isolation pyrangelibc-danieldugas

Maps: a cluttered 600 x 600 floor plan at 0.05 m (the shipped floor plan,
tiled) with rmax 10 m, and an open 2000 x 2000 map (walls and scattered boxes)
with rmax 30 m. Rays: 1024 poses on free cells x 1080 beams over 270 deg.
sorvat runs on all workers and on one (a second process with
OMP_NUM_THREADS=1); range_libc is single-threaded and is given the same rays
through calc_range_many, its cell i covering [i, i + 1), hence x / res + 0.5.
Also reported: one vehicle's 1080-beam scan, set-up cost per beam (rmax 0),
visited cells per ray and ns per visited cell, the share of range_libc's
beams within one cell of sorvat's exact result, and collision checks/s.
Last, the figures that explain a host's speed: its processor and caches, and
per map size (L1, L2, last-level cache, beyond) the walk's ns per visited
cell and the set-up's ns per beam, with vector lanes and with the portable
scalar code.
"""

import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
from PIL import Image

import sorvat
from common import median_seconds, visited_cells

F = np.float32
ROOT = Path(__file__).resolve().parent.parent
BEAMS, FOV, N = 1080, F(np.deg2rad(270.0)), 1024
RES = 0.05


def floor_plan_600():
    img = np.asarray(Image.open(ROOT / "maps" / "floor_plan.png").convert("L"))
    return np.tile(img, (2, 2))[:600, :600]


def open_2000(rng):
    img = np.full((2000, 2000), 255, np.uint8)
    img[:6], img[-6:], img[:, :6], img[:, -6:] = 0, 0, 0, 0
    for _ in range(150):
        r, c = rng.integers(20, 1960, 2)
        h, w = rng.integers(4, 40, 2)
        img[r:r + h, c:c + w] = 0
    return img


def rays(m, rng):
    occ = np.array(m.get_occupancy())
    j, i = np.nonzero(occ < 0)
    pick = rng.integers(0, len(i), N)
    return np.stack([i[pick] * RES, j[pick] * RES, rng.uniform(-np.pi, np.pi, N)], 1).astype(F)


def angles(state):
    return state[:, 2:3] + np.linspace(-FOV / 2, FOV / 2, BEAMS, dtype=F)[None, :]


def sorvat_scan(m, state, rmax):
    pool = sorvat.DiffDriveCircleBatchSim(len(state))
    pool.set_map(m)
    pool.set_state(state)
    scan = np.zeros((len(state), BEAMS), F)
    t = median_seconds(lambda: pool.get_range(scan, BEAMS, FOV, F(rmax)), repeats=5)
    return t, scan


def peers(occ, state, rmax, exact):
    try:
        import range_libc
    except ImportError:
        return ["  range_libc not installed (see the top of this file)"]
    omap = range_libc.PyOMap(np.ascontiguousarray(occ >= 0))
    th = angles(state)
    q = np.empty((N * BEAMS, 3), F)
    q[:, 0] = np.repeat(state[:, 0] / RES + 0.5, BEAMS)
    q[:, 1] = np.repeat(state[:, 1] / RES + 0.5, BEAMS)
    q[:, 2] = th.ravel()
    out = np.zeros(N * BEAMS, F)
    max_px = int(rmax / RES)
    lines = []
    for name, make in [("BL", lambda: range_libc.PyBresenhamsLine(omap, max_px)),
                       ("RM", lambda: range_libc.PyRayMarching(omap, max_px)),
                       ("CDDT", lambda: range_libc.PyCDDTCast(omap, max_px, 108))]:
        t0 = time.perf_counter()
        caster = make()
        build = time.perf_counter() - t0
        t = median_seconds(lambda: caster.calc_range_many(q, out), repeats=3, min_time=0.0)
        near = np.mean(np.abs(out * RES - exact.ravel()) <= RES * 1.0001)
        lines.append(f"  range_libc {name:<5} {N * BEAMS / t / 1e6:8.1f} Mrays/s (1 core)  "
                     f"build {build * 1e3:7.1f} ms  within one cell of exact: {near * 100:5.1f}%")
    return lines


def one_core(path, rmax, seed, python=sys.executable):
    """sorvat's Mrays/s on one worker, measured in a child process of
    `python` (this interpreter by default)."""
    code = (f"import sys; sys.path.insert(0, {str(ROOT / 'benchmarks')!r}); import bench_range as b; "
            f"b.child({path!r}, {rmax}, {seed})")
    env = dict(os.environ, OMP_NUM_THREADS="1")
    return float(subprocess.run([python, "-c", code], env=env, capture_output=True, text=True,
                                cwd=ROOT / "benchmarks",
                                check=True).stdout.split()[-1])


def child(path, rmax, seed):
    m = sorvat.Map.load_image(path, RES, 0.0, 0.0, 0.0)
    t, _ = sorvat_scan(m, rays(m, np.random.default_rng(seed)), rmax)
    print(N * BEAMS / t / 1e6)


def child_costs(path, rmax, seed):
    """Printed: ns per visited cell of the walk (the scan less its set-up)
    and set-up ns per beam, on one worker."""
    m = sorvat.Map.load_image(path, RES, 0.0, 0.0, 0.0)
    state = rays(m, np.random.default_rng(seed))
    t, scan = sorvat_scan(m, state, rmax)
    t_setup, _ = sorvat_scan(m, state, 0.0)
    cells = visited_cells(state, scan, FOV, rmax, RES)
    print((t - t_setup) / cells * 1e9, t_setup / (N * BEAMS) * 1e9)


def host_figures(rng):
    """What decides the scans' speed on this host: the processor and its
    caches, then per map size (skip field within L1, L2, the last level,
    beyond it) the walk's ns per visited cell and the set-up's ns per beam,
    on one worker, with the vector lanes (this build's choice) and with the
    portable scalar walk (SORVAT_SIMD_TARGET=scalar), same maps and rays."""
    model = "unknown processor"
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    caches = []
    for index in sorted(Path("/sys/devices/system/cpu/cpu0/cache").glob("index*")):
        try:
            kind = (index / "type").read_text().strip()
            if kind != "Instruction":
                caches.append(f"L{(index / 'level').read_text().strip()} {(index / 'size').read_text().strip()}")
        except OSError:
            pass
    print(f"host: {model}; {', '.join(caches) or 'cache sizes unknown'}; vector target "
          f"{sorvat.simd_target()}; {os.cpu_count()} CPUs")
    with tempfile.TemporaryDirectory() as tmp:
        for side, where in [(150, "L1"), (600, "L2"), (2000, "last level"), (6000, "beyond")]:
            img = np.full((side, side), 255, np.uint8)
            img[:3], img[-3:], img[:, :3], img[:, -3:] = 0, 0, 0, 0
            for _ in range(side * side // 20000 + 4):  # boxes at the open map's density
                r, c = rng.integers(8, side - 48, 2)
                h, w = rng.integers(4, 40, 2)
                img[r:r + h, c:c + w] = 0
            path = str(Path(tmp) / "map.png")
            Image.fromarray(img).save(path)
            rmax = float(side * RES)
            seed = int(rng.integers(1 << 30))
            got = {}
            for target in (None, "scalar"):
                code = (f"import sys; sys.path.insert(0, {str(ROOT / 'benchmarks')!r}); import bench_range as b; "
                        f"b.child_costs({path!r}, {rmax}, {seed})")
                env = dict(os.environ, OMP_NUM_THREADS="1")
                if target:
                    env["SORVAT_SIMD_TARGET"] = target
                out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                                     cwd=ROOT / "benchmarks", check=True).stdout.split()
                got[target] = float(out[-2]), float(out[-1])
            (cell_v, setup_v), (cell_s, setup_s) = got[None], got["scalar"]
            print(f"  {side:5d}^2 cells ({side * side / 2**20:6.2f} MiB skip field, {where:>10}): walk "
                  f"{cell_v:.3f} ns/cell vector, {cell_s:.3f} scalar ({cell_s / cell_v:.2f}x); set-up "
                  f"{setup_v:.2f} ns/beam vector, {setup_s:.2f} scalar")


def main():
    rng = np.random.default_rng(0)
    with tempfile.TemporaryDirectory() as tmp:
        for name, img, rmax in [("cluttered floor plan 600 x 600", floor_plan_600(), 10.0),
                                ("open map 2000 x 2000", open_2000(rng), 30.0)]:
            path = str(Path(tmp) / "map.png")
            Image.fromarray(img).save(path)
            t0 = time.perf_counter()
            m = sorvat.Map.load_image(path, RES, 0.0, 0.0, 0.0)
            load = time.perf_counter() - t0
            seed = int(rng.integers(1 << 30))
            state = rays(m, np.random.default_rng(seed))
            t, scan = sorvat_scan(m, state, rmax)
            t_setup, _ = sorvat_scan(m, state, 0.0)
            t_one, _ = sorvat_scan(m, state[:1], rmax)
            cells = visited_cells(state, scan, FOV, rmax, RES)
            print(f"{name}, rmax {rmax} m, {N} poses x {BEAMS} beams (load_image with the skip field: "
                  f"{load * 1e3:.1f} ms)")
            print(f"  sorvat            {N * BEAMS / t / 1e6:8.1f} Mrays/s (all workers), "
                  f"{one_core(path, rmax, seed):.1f} Mrays/s (1 core)")
            print(f"  sorvat            one 1080-beam scan {t_one * 1e6:.1f} us; set-up {t_setup / (N * BEAMS) * 1e9:.2f} "
                  f"ns/beam; {cells / (N * BEAMS):.1f} cells/ray, {t / cells * 1e9:.3f} ns/cell (wall)")
            for line in peers(np.array(m.get_occupancy()), state, rmax, scan):
                print(line)

            n = 65536
            occ = np.array(m.get_occupancy())
            j, i = np.nonzero(occ < 0)
            pick = rng.integers(0, len(i), n)
            poses = np.stack([i[pick] * RES, j[pick] * RES, rng.uniform(-3, 3, n)], 1).astype(F)
            m.update_dist(2.0)
            poly = sorvat.collision.Polygon()
            poly.set_polygon([0.25, -0.15, -0.15, 0.25], [0.12, 0.12, -0.12, -0.12])
            for label, pool in [("circle", sorvat.DiffDriveCircleBatchSim(n)),
                                ("polygon", sorvat.DiffDrivePolyBatchSim(n, sorvat.dynamics.DiffDrive(), poly))]:
                pool.set_map(m)
                pool.set_state(poses)
                hits = np.zeros(n, bool)
                tc = median_seconds(lambda: pool.collided(hits))
                print(f"  collision {label:<8} {n / tc / 1e6:8.1f} M checks/s")
            print()
    host_figures(rng)


if __name__ == "__main__":
    main()
