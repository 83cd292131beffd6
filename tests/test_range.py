"""Range scans: hand-worked beams and a randomized comparison with a reference caster."""

import math

import numpy as np
import pytest

F = np.float32


def scan_of(native, m, poses, beams, fov, rmax):
    pool = native.DiffDriveCircleBatchSim(len(poses))
    pool.set_map(m)
    pool.set_state(np.asarray(poses, F))
    out = np.full((len(poses), beams), np.nan, F)
    pool.get_range(out, beams, fov, rmax)
    return out


def column_map(grid_map, column, width=14, height=3):
    states = -np.ones((height, width), int)
    if column is not None:
        states[:, column] = 1
    return grid_map(states)


@pytest.mark.parametrize("column,want", [(9, 9.0), (10, 10.0), (11, 10.0), (None, 10.0), (3, 3.0)])
def test_beam_stops_at_end_cell(native, grid_map, column, want):
    # sensor at (0.2, 0.3): start cell (0, 0), end cell (10, 0)
    m = column_map(grid_map, column)
    assert scan_of(native, m, [(0.2, 0.3, 0.0)], 1, 1.0, 10.0)[0, 0] == F(want)


def test_hand_worked_beams(native, grid_map):
    states = -np.ones((10, 10), int)
    states[4, 4] = 1  # cell (4, 4)
    states[9, 0] = 0  # unknown cell (0, 9) blocks too
    m = grid_map(states, scale=0.5)
    rows = scan_of(native, m, [
        (0.5, 0.5, math.pi / 4),   # from cell (1, 1) at 45 deg: hits (4, 4)
        (2.0, 2.0, 0.0),           # starts on the obstacle
        (0.0, 4.5, 0.0),           # starts on the unknown cell
        (3.0, 3.0, 0.0),           # start and end in the same cell
        (-3.0, 2.0, 0.0),          # off the grid, beam enters it and hits (4, 4)
        (0.5, 0.5, math.pi + 0.3), # leaves the grid at once
    ], 1, 0.0, 4.0)[:, 0]
    assert rows[0] == F(0.5 * math.sqrt(18))
    assert rows[1] == 0 and rows[2] == 0
    assert rows[3] == 4.0 and rows[4] == 4.0
    # off the grid at cell (-6, 4); the beam enters the grid and hits (4, 4)
    assert scan_of(native, m, [(-3.0, 2.0, 0.0)], 1, 0.0, 6.0)[0, 0] == F(0.5 * 10)
    short = scan_of(native, m, [(3.0, 3.0, 0.0), (2.0, 2.0, 0.0)], 1, 0.0, 0.2)[:, 0]
    assert short[0] == F(0.2) and short[1] == 0


def test_beam_headings(native, grid_map):
    """Beams span [theta - fov/2, theta + fov/2] in order; one beam looks straight ahead."""
    states = -np.ones((21, 21), int)
    states[10, 15] = 1   # east of the centre cell (10, 10)
    states[15, 10] = 1   # north
    states[10, 5] = 1    # west
    m = grid_map(states)
    three = scan_of(native, m, [(10, 10, math.pi / 2)], 3, math.pi, 9.0)[0]
    np.testing.assert_array_equal(three, [5, 5, 5])
    one = scan_of(native, m, [(10, 10, 0.0)], 1, 123.0, 9.0)[0]
    assert one[0] == 5
    two = scan_of(native, m, [(10, 10, 0.0)], 2, math.pi, 9.0)[0]  # south, north
    np.testing.assert_array_equal(two, [9, 5])


def reference_cast(occ, scale, origin, x, y, angle, rmax):
    """The caster written out plainly: nearest-sample cells, Bresenham along the major axis."""
    h, w = occ.shape
    c, s = F(math.cos(angle)), F(math.sin(angle))
    rx, ry = F(x) - F(origin[0]), F(y) - F(origin[1])

    def rnd(v):  # halves away from zero
        return int(math.copysign(math.floor(abs(v) + 0.5), v))

    x0, y0 = rnd(rx / F(scale)), rnd(ry / F(scale))
    x1 = rnd(F(F(rx + F(F(rmax) * c)) / F(scale)))
    y1 = rnd(F(F(ry + F(F(rmax) * s)) / F(scale)))

    def blocks(i, j):
        return 0 <= i < w and 0 <= j < h and occ[j, i] >= 0

    steep = abs(y1 - y0) > abs(x1 - x0)
    a0, a1, b0, b1 = (y0, y1, x0, x1) if steep else (x0, x1, y0, y1)
    sa = 1 if a0 < a1 else -1
    sb = 1 if b0 < b1 else -1
    if blocks(x0, y0):
        return F(0)
    da, db, err, a, b = abs(a1 - a0), abs(b1 - b0), 0, a0, b0
    while a != a1:
        err += db
        a += sa
        if 2 * err >= da:
            b += sb
            err -= da
        if blocks(b, a) if steep else blocks(a, b):
            return F(scale) * F(math.sqrt(float(F((a - a0) ** 2 + (b - b0) ** 2))))
    return F(rmax)


def test_random_scans_match_reference(native, grid_map):
    rng = np.random.default_rng(11)
    h, w, scale, origin = 40, 55, 0.1, (-1.0, 0.5)
    occ = np.where(rng.random((h, w)) < 0.06, 1, -1)
    occ[rng.random((h, w)) < 0.02] = 0
    m = grid_map(occ, scale=scale, origin=origin)
    n, beams, fov, rmax = 64, 90, F(4.5), F(3.0)
    poses = np.stack([rng.uniform(-1.5, 5.0, n), rng.uniform(0.0, 4.5, n),
                      rng.uniform(-7, 7, n)], axis=1).astype(F)
    got = scan_of(native, m, poses, beams, fov, rmax)
    step = F(fov / F(beams - 1))
    want = np.empty_like(got)
    for i, (x, y, th) in enumerate(poses):
        base = F(th - F(F(0.5) * fov))
        for k in range(beams):
            angle = F(np.float64(k) * np.float64(step) + np.float64(base))
            want[i, k] = reference_cast(occ, scale, origin, x, y, float(angle), rmax)
    mismatched = np.argwhere(got != want)
    assert len(mismatched) == 0, f"{len(mismatched)} beams differ, first {mismatched[:5].tolist()}"


def test_get_range_shapes_and_errors(native, grid_map):
    m = grid_map(-np.ones((5, 5), int))
    pool = native.DiffDriveCircleBatchSim(4)
    pool.set_map(m)
    with pytest.raises(RuntimeError, match=r"^scan must be \(4,360\)$"):
        pool.get_range(np.zeros((4, 180), F), 360, 1.0, 5.0)
    with pytest.raises(RuntimeError, match=r"^scan must be \(4,-3\)$"):
        pool.get_range(np.zeros((4, 0), F), -3, 1.0, 5.0)
    pool.get_range(np.zeros((4, 0), F), 0, 1.0, 5.0)
    with pytest.raises(TypeError):
        pool.get_range(np.zeros((4, 2), np.float64), 2, 1.0, 5.0)
    with pytest.raises(TypeError):
        pool.get_range(np.zeros((8, 4), F)[::2], 4, 1.0, 5.0)
    with pytest.raises(TypeError):
        pool.get_range(np.zeros((4, 2), F), 2**31, 1.0, 5.0)


def wall_map(grid_map):
    states = -np.ones((10, 20), int)
    states[:, 15] = 1  # a wall at x = 7.5 m
    return grid_map(states, scale=0.5)


def test_unlimited_range_and_meaningless_arguments(native, grid_map):
    pool = native.DiffDriveCircleBatchSim(2)
    pool.set_map(wall_map(grid_map))
    pool.set_state(np.float32([[2, 2, 0], [2, 2, math.pi]]))
    scan = np.zeros((2, 1), F)
    pool.get_range(scan, 1, 0.0, math.inf)  # runs until the beam leaves the grid
    assert scan[0, 0] == 5.5 and scan[1, 0] == math.inf
    before = scan.copy()
    for fov, rmax, message in [(0.0, math.nan, "rmax must be 0 or more"), (0.0, -1.0, "got -1.0"),
                               (math.nan, 1.0, "fov must be a finite number, got nan"),
                               (math.inf, 1.0, "fov must be a finite number, got inf")]:
        with pytest.raises(ValueError, match=message):
            pool.get_range(scan, 1, fov, rmax)
    np.testing.assert_array_equal(scan, before)


def test_far_poses_and_huge_ranges_cost_only_the_grid(native, grid_map):
    """Lines of billions of cells: before, each took seconds and pointed the wrong way."""
    pool = native.DiffDriveCircleBatchSim(4)
    pool.set_map(wall_map(grid_map))
    pool.set_state(np.float32([[-1e8, 2, 0], [1e8, 2, 0], [2, 2, 0], [3e6, 2, math.pi]]))
    scan = np.zeros((4, 360), F)
    pool.get_range(scan, 360, 1e-6, 1e12)
    assert abs(scan[0, 180] - (1e8 + 7.5)) < 16  # float spacing at 1e8 is 8
    assert (scan[1] == F(1e12)).all()  # looking away from the grid
    assert (scan[2] == 5.5).all()
    assert abs(scan[3, 180] - (3e6 - 8.0)) < 1  # the near face of the wall, from the east
    pool.get_range(scan, 360, 1e-6, math.inf)
    assert abs(scan[0, 180] - (1e8 + 7.5)) < 16 and (scan[1] == math.inf).all()
