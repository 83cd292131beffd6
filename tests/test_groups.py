"""Groups: vehicles of one group see each other's footprints in their scans
and collide with each other. Hand-worked cases, then random groups against a
numpy reference (float64 ray-circle and ray-segment intersections, separating
axes), and the CPU module against the emulated GPU module bit for bit."""

import numpy as np
import pytest

from conftest import BACKENDS, DeviceModule, _labelled

F = np.float32
EMULATED = next(p.values[0] for p in BACKENDS if p.id == "gpu_emulated")
SQUARE = ([0.5, -0.5, -0.5, 0.5], [0.5, 0.5, -0.5, -0.5])


@pytest.fixture
def open_map(grid_map):
    """A free 10 m x 10 m map (0.1 m cells) with a wall along its top row."""
    states = -np.ones((100, 100), int)
    states[99, :] = 1
    return grid_map(states, scale=0.1, max_d=1.0)


def circle_pool(native, states, radius=0.5, group=None):
    col = native.collision.Circle()
    col.radius = radius
    pool = native.DiffDriveCircleBatchSim(len(states), native.dynamics.DiffDrive(), col)
    pool.set_state(np.asarray(states, F))
    if group:
        pool.set_group_size(group)
    return pool


def scan_of(pool, n, beams, fov, rmax):
    out = np.zeros((n, beams), F)
    pool.get_range(out, beams, fov, rmax)
    return out


def hits_of(pool, n):
    out = np.zeros(n, bool)
    pool.collided(out)
    return out


def test_hand_worked_circles(native, open_map):
    # A looks right at B (centre 3 m away) and, with a second beam, up at C.
    pool = circle_pool(native, [[2, 5, np.pi / 4], [5, 5, 0], [2, 8, np.pi / 2]], group=3)
    pool.set_map(open_map)
    scan = scan_of(pool, 3, 2, np.pi / 2, 9.0)
    np.testing.assert_allclose(scan[0], [2.5, 2.5], atol=1e-6)
    assert hits_of(pool, 3).tolist() == [False, False, False]
    # Touching discs collide; a member with a diverged pose is no obstacle.
    pool.set_state(F([[2, 5, 0], [3, 5, 0], [np.nan, 8, 0]]))
    assert hits_of(pool, 3).tolist() == [True, True, True]
    scan = scan_of(pool, 3, 1, 0.0, 9.0)
    assert scan[0, 0] == pytest.approx(0.5, abs=1e-6) and scan[2, 0] == 0
    # A sensor inside another footprint reads 0 on every beam.
    pool.set_state(F([[2, 5, 0], [2.2, 5.1, 0], [8, 8, 0]]))
    assert (scan_of(pool, 3, 7, 6.0, 9.0)[:2] == 0).all()


def test_groups_are_separate_and_size_one_is_alone(native, open_map):
    states = [[2, 5, 0], [5, 5, np.pi], [2, 2, 0], [5, 2, np.pi]]
    alone = circle_pool(native, states)
    alone.set_map(open_map)
    assert alone.get_group_size() == 1
    pairs = circle_pool(native, states, group=2)
    pairs.set_map(open_map)
    assert pairs.get_group_size() == 2
    np.testing.assert_allclose(scan_of(pairs, 4, 1, 0.0, 9.0)[:, 0], 2.5, atol=1e-6)  # partner only
    crossed = circle_pool(native, [states[k] for k in (0, 2, 1, 3)], group=2)
    crossed.set_map(open_map)
    np.testing.assert_array_equal(scan_of(crossed, 4, 1, 0.0, 9.0), scan_of(alone, 4, 1, 0.0, 9.0))
    pairs.set_group_size(1)
    np.testing.assert_array_equal(scan_of(pairs, 4, 33, 3.0, 9.0), scan_of(alone, 4, 33, 3.0, 9.0))


def test_hand_worked_polygons(native, open_map):
    poly = native.collision.Polygon()
    poly.set_polygon(*SQUARE)
    pool = native.DiffDrivePolyBatchSim(2, native.dynamics.DiffDrive(), poly)
    pool.set_map(open_map)
    pool.set_group_size(2)
    # B turned by 45 degrees: A's beam meets its corner at 3 - sqrt(0.5).
    pool.set_state(F([[2, 5, 0], [5, 5, np.pi / 4]]))
    assert scan_of(pool, 2, 1, 0.0, 9.0)[0, 0] == pytest.approx(3 - np.sqrt(0.5), abs=1e-5)
    assert hits_of(pool, 2).tolist() == [False, False]
    # A corner of B pushed into A's face, then the squares 1 m apart (touching).
    pool.set_state(F([[2, 5, 0], [3.2, 5, np.pi / 4]]))
    assert hits_of(pool, 2).tolist() == [True, True]
    pool.set_state(F([[2, 5, 0], [3, 5, 0]]))
    assert hits_of(pool, 2).tolist() == [True, True]
    pool.set_state(F([[2, 5, 0], [3.01, 5.99, 0]]))  # corners nearly touching, apart
    assert hits_of(pool, 2).tolist() == [False, False]


@pytest.mark.parametrize("bad", [0, -1, 3, 12])
def test_group_size_must_divide_n(native, bad):
    pool = native.DiffDriveCircleBatchSim(8)
    pool.set_group_size(4)
    with pytest.raises(ValueError, match=r"set_group_size: k must be a whole number of at least 1 that divides N \(8\)"):
        pool.set_group_size(bad)
    assert pool.get_group_size() == 4


# ---- numpy reference --------------------------------------------------------

def beam_angles(theta, beams, fov):
    """Beam headings as the caster forms them (float32, the multiply-add fused)."""
    theta = np.float32(theta)
    if beams == 1:
        return np.array([theta], F)
    base = np.float32(theta - np.float32(0.5) * np.float32(fov))
    step = np.float32(np.float32(fov) / np.float32(beams - 1))
    return (np.arange(beams) * np.float64(step) + np.float64(base)).astype(F)


def placed(kind, shape, pose):
    x, y, th = (np.float64(v) for v in pose)
    if kind == "circle":
        return ("circle", x, y, shape)
    xs, ys = np.asarray(shape[0], float), np.asarray(shape[1], float)
    c, s = np.cos(th), np.sin(th)
    return ("poly", x + xs * c - ys * s, y + xs * s + ys * c)


def ray_hit(fp, p, u):
    """(distance along the ray to the footprint or inf, how far from grazing)."""
    if fp[0] == "circle":
        _, cx, cy, r = fp
        d = np.array([cx, cy]) - p
        c = d @ d - r * r
        if c <= 0:
            return 0.0, -c
        b = d @ u
        disc = b * b - c
        margin = abs(disc) / max(r, 1e-9)
        return (c / (b + np.sqrt(disc)) if b > 0 and disc >= 0 else np.inf), margin
    _, xs, ys = fp
    n = len(xs)
    cross = [(xs[(k + 1) % n] - xs[k]) * (p[1] - ys[k]) - (ys[(k + 1) % n] - ys[k]) * (p[0] - xs[k])
             for k in range(n)]
    if min(cross) >= 0 or max(cross) <= 0:
        return 0.0, min(abs(v) for v in cross)
    best, margin = np.inf, np.inf
    for k in range(n):
        a, b = np.array([xs[k], ys[k]]), np.array([xs[(k + 1) % n], ys[(k + 1) % n]])
        e, w = b - a, a - p
        denom = u[0] * e[1] - u[1] * e[0]
        if denom == 0:
            continue
        t = (w[0] * e[1] - w[1] * e[0]) / denom
        along = (w[0] * u[1] - w[1] * u[0]) / denom
        margin = min(margin, abs(along) * np.hypot(*e), abs(along - 1) * np.hypot(*e))
        if t >= 0 and 0 <= along <= 1:
            best = min(best, t)
    return best, margin


def overlap(a, b):
    """Whether two placed footprints overlap or touch, and how far from touching."""
    if a[0] == "circle":
        gap = np.hypot(a[1] - b[1], a[2] - b[2]) - (a[3] + b[3])
        return gap <= 0, abs(gap)
    pa, pb = np.column_stack(a[1:]), np.column_stack(b[1:])
    axes = [pb.mean(0) - pa.mean(0)]
    for poly in (pa, pb):
        for k in range(len(poly)):
            e = poly[(k + 1) % len(poly)] - poly[k]
            axes.append(np.array([e[1], -e[0]]))
    gaps = []
    for ax in axes:
        n = np.hypot(*ax)
        if n == 0:
            continue
        da, db = pa @ ax / n, pb @ ax / n
        gaps.append(max(db.min() - da.max(), da.min() - db.max()))
    return max(gaps) <= 0, abs(max(gaps))


def reference(kind, shape, states, group, map_scan, beams, fov, rmax):
    """Expected scans and the beams far enough from grazing to compare, and
    expected collisions between members with the pairs near touching marked."""
    n = len(states)
    fps = [placed(kind, shape, s) if np.isfinite(s[:3]).all() else None for s in states]
    scan, sure = map_scan.astype(np.float64), np.ones(map_scan.shape, bool)
    hits, hit_sure = np.zeros(n, bool), np.ones(n, bool)
    for i in range(n):
        if fps[i] is None:
            continue
        p = np.array(states[i][:2], float)
        members = [j for j in range(i - i % group, i - i % group + group) if j != i and fps[j] is not None]
        for j in members:
            touch, gap = overlap(fps[i], fps[j])
            hits[i] |= touch
            hit_sure[i] &= gap > 1e-4
        for k, a in enumerate(beam_angles(states[i][2], beams, fov)):
            u = np.array([np.cos(np.float64(a)), np.sin(np.float64(a))])
            for j in members:
                t, margin = ray_hit(fps[j], p, u)
                sure[i, k] &= margin > 1e-3 and abs(t - rmax) > 1e-4
                if t <= rmax:
                    scan[i, k] = min(scan[i, k], t)
    return scan, sure, hits, hit_sure


@pytest.mark.parametrize("kind", ["circle", "poly"])
@pytest.mark.parametrize("group", [2, 5, 16])
def test_random_groups_match_the_reference(native, open_map, kind, group):
    rng = np.random.default_rng(group * 7 + len(kind))
    n, beams, fov, rmax = 4 * group if group < 16 else 32, 181, 5.0, 6.0
    states = np.zeros((n, 3), F)
    states[:, 0] = rng.uniform(1, 9, n)
    states[:, 1] = rng.uniform(1, 8.5, n)
    states[:, 2] = rng.uniform(-20, 20, n)  # headings beyond one turn
    # every group's second member near its first: overlaps, and beams that start close
    states[1::group, :2] = np.clip(states[::group, :2] + rng.uniform(-0.7, 0.7, (n // group, 2)), 0.5, 9)
    states[rng.random(n) < 0.05, 0] = np.nan
    if kind == "circle":
        shape = 0.35
        col = native.collision.Circle()
        col.radius = shape
        make = native.DiffDriveCircleBatchSim
    else:
        shape = ([0.45, -0.2, -0.3, 0.1], [0.0, 0.3, -0.25, -0.3])
        col = native.collision.Polygon()
        col.set_polygon(*shape)
        make = native.DiffDrivePolyBatchSim
    pool = make(n, native.dynamics.DiffDrive(), col)
    pool.set_map(open_map)
    pool.set_state(states)
    map_scan = scan_of(pool, n, beams, fov, rmax)  # alone: the map's ranges
    pool.set_group_size(group)
    got_scan, got_hits = scan_of(pool, n, beams, fov, rmax), hits_of(pool, n)
    want, sure, hits, hit_sure = reference(kind, shape, states, group, map_scan, beams, fov, rmax)
    assert (got_scan < map_scan).sum() > 10 * n  # the members are seen
    # float32 intersections: an edge met at a shallow angle loses digits
    np.testing.assert_allclose(got_scan[sure], want[sure], atol=1e-4, rtol=1e-4)
    assert sure.mean() > 0.9
    alone = make(n, native.dynamics.DiffDrive(), col)
    alone.set_map(open_map)
    alone.set_state(states)
    map_hits = hits_of(alone, n)
    np.testing.assert_array_equal(got_hits[hit_sure], (map_hits | hits)[hit_sure])
    assert hits[~map_hits].any()


@pytest.mark.skipif(not EMULATED, reason="emulated GPU module not built")
@pytest.mark.parametrize("kind", ["circle", "poly"])
def test_cpu_and_gpu_modules_agree_bit_for_bit(host, write_image, kind):
    from conftest import grid_image

    emulated = DeviceModule(EMULATED, _labelled)
    rng = np.random.default_rng(3)
    cells = np.where(rng.random((60, 80)) < 0.03, 1, -1)
    path = write_image(grid_image(cells), "groups.png")
    n, beams = 64, 300
    states = np.zeros((n, 3), F)
    states[:, 0], states[:, 1] = rng.uniform(0, 8, n), rng.uniform(0, 6, n)
    states[:, 2] = rng.uniform(-1e3, 1e3, n)
    out = []
    for mod in (host, emulated):
        m = mod.Map.load_image(path, 0.1, 0.0, 0.0, 0.0)
        m.update_dist(0.1)
        col = mod.collision.Circle() if kind == "circle" else mod.collision.Polygon()
        if kind == "circle":
            col.radius = 0.3
        else:
            col.set_polygon([0.3, -0.2, -0.2], [0.0, 0.2, -0.2])
        pool = (mod.DiffDriveCircleBatchSim if kind == "circle" else mod.DiffDrivePolyBatchSim)(
            n, mod.dynamics.DiffDrive(), col)
        pool.set_map(m)
        pool.set_state(states)
        pool.set_group_size(16)
        out.append((scan_of(pool, n, beams, 7.0, 4.0), hits_of(pool, n)))
    np.testing.assert_array_equal(out[0][0], out[1][0])
    np.testing.assert_array_equal(out[0][1], out[1][1])


def test_masked_scan_writes_only_the_selected_rows(native, open_map):
    """get_range with a mask scans its simulators as a full scan would, seeing
    the group's other members where they are now, and leaves other rows be."""
    states = F([[2, 5, 0], [5, 5, np.pi], [2, 2, 0], [5, 2, np.pi]])
    pool = circle_pool(native, states.tolist(), group=2)
    pool.set_map(open_map)
    moved = states.copy()
    moved[1, 0] = 4.0  # member 1 drives nearer to member 0
    pool.set_state(moved)
    full = scan_of(pool, 4, 9, 2.0, 9.0)
    out = np.full((4, 9), -1.0, F)
    pool.get_range(out, 9, 2.0, 9.0, mask=np.array([True, False, False, True]))
    np.testing.assert_array_equal(out[[0, 3]], full[[0, 3]])
    assert (out[[1, 2]] == -1.0).all()
    assert full[0, 4] == pytest.approx(1.5, abs=1e-6)  # the moved member, seen through the mask
    with pytest.raises(RuntimeError, match="get_range: mask must have length 4, got 3"):
        pool.get_range(out, 9, 2.0, 9.0, mask=np.ones(3, bool))
