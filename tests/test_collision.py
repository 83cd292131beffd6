"""Footprint collision: the circle and polygon tests against the distance field."""

import math

import numpy as np
import pytest

F = np.float32


def pool_hits(pool_cls, native, col, m, poses):
    """Collision flags of a pool with footprint col, one simulator per pose."""
    pool = pool_cls(len(poses), native.dynamics.DiffDrive(), col)
    pool.set_map(m)
    pool.set_state(np.asarray(poses, F))
    hits = np.zeros(len(poses), bool)
    pool.collided(hits)
    return hits


def circle_hits(native, m, poses, radius):
    col = native.collision.Circle()
    col.radius = radius
    return pool_hits(native.DiffDriveCircleBatchSim, native, col, m, poses)


def polygon_hits(native, m, poses, xs, ys):
    col = native.collision.Polygon()
    col.set_polygon(xs, ys)
    return pool_hits(native.DiffDrivePolyBatchSim, native, col, m, poses)


@pytest.fixture
def dot_map(grid_map):
    """11 x 11 cells of 1 m, one obstacle at cell (5, 5), distance field capped at 100."""
    states = -np.ones((11, 11), int)
    states[5, 5] = 1
    return grid_map(states, max_d=100.0)


@pytest.mark.parametrize(
    "pose,radius,hit",
    [((5, 5, 0), 0.0, True),          # on the obstacle sample: d = 0
     ((5, 5, 0), -0.5, True),
     ((5, 5, 0), -0.51, False),
     ((7, 5, 0), 1.5, True),          # d = 2
     ((7, 5, 0), 1.49, False),
     ((6.5, 5, 0), 1.0, True),        # halfway between d = 1 and d = 2
     ((6.5, 5, 0), 0.99, False),
     ((6.5, 5, 2.0), 1.0, True),      # heading has no effect
     ((10.7, 5, 0), 4.5, True),       # last column: constant in x, d = 5
     ((10.7, 5, 0), 4.49, False),
     ((-0.001, 5, 0), 99.5, True),    # off the grid: max_d
     ((-0.001, 5, 0), 99.4, False)],
)
def test_circle_hand_worked(native, dot_map, pose, radius, hit):
    assert circle_hits(native, dot_map, [pose], radius)[0] == hit


@pytest.mark.parametrize("value", [float("nan"), float("inf"), 1e39])
def test_footprint_values_that_are_not_finite_floats_are_refused(native, value):
    c = native.collision.Circle()
    for setter in (lambda: setattr(c, "radius", value), lambda: c.set_radius(value)):
        with pytest.raises(ValueError, match="radius must be a finite number"):
            setter()
    assert c.radius == float(F(0.1))
    p = native.collision.Polygon()
    p.set_polygon([0.3, 0, 0], [0, 1, -1])
    with pytest.raises(ValueError, match="set_polygon: x coordinate must be a finite number"):
        p.set_polygon([0.3, value, 0], [0, 1, -1])
    assert p.get_polygon()[0] == [float(F(0.3)), 0.0, 0.0]


def test_circle_before_update_dist(native, grid_map):
    m = grid_map(-np.ones((4, 4), int))  # max_d still 0: every off-grid pose collides
    assert circle_hits(native, m, [(-1, 0, 0)], -0.5)[0]
    assert not circle_hits(native, m, [(-1, 0, 0)], -0.51)[0]


def bilinear(dist, max_d, u, v):
    """Distance lookup written out from its definition, in float64."""
    h, w = dist.shape
    i, j = math.floor(u), math.floor(v)
    if not (0 <= i < w and 0 <= j < h):
        return max_d
    i1, j1 = min(i + 1, w - 1), min(j + 1, h - 1)
    fx, fy = u - i, v - j
    bottom = (1 - fx) * dist[j, i] + fx * dist[j, i1]
    top = (1 - fx) * dist[j1, i] + fx * dist[j1, i1]
    return (1 - fy) * bottom + fy * top


def test_circle_matches_bilinear_reference(native, grid_map):
    rng = np.random.default_rng(5)
    occ = np.where(rng.random((30, 40)) < 0.05, 1, -1)
    scale, origin, max_d, r = 0.1, (0.5, -1.0), 0.8, 0.15
    m = grid_map(occ, scale=scale, origin=origin, max_d=max_d)
    dist = np.array(m.get_dist())
    poses = np.stack([rng.uniform(0, 5, 500), rng.uniform(-1.5, 2.5, 500), np.zeros(500)], 1).astype(F)
    got = circle_hits(native, m, poses, r)
    d = np.array([bilinear(dist, max_d, (x - origin[0]) / scale, (y - origin[1]) / scale)
                  for x, y, _ in poses.astype(np.float64)])
    margin = d - 0.5 * scale - r
    clear = np.abs(margin) > 1e-5
    np.testing.assert_array_equal(got[clear], (margin <= 0)[clear])
    assert got.any() and not got.all()


def test_default_polygon_is_the_reference_point(native, dot_map):
    pool = native.DiffDrivePolyBatchSim(3)
    pool.set_map(dot_map)
    pool.set_state(np.float32([[5.5, 5, 0], [5.51, 5, 0], [6, 6, 1]]))
    hits = np.zeros(3, bool)
    pool.collided(hits)
    np.testing.assert_array_equal(hits, [True, False, False])  # d = 0.5, 0.51, 1.414


def test_polygon_ignores_obstacle_strictly_inside(native, grid_map):
    states = -np.ones((60, 60), int)
    states[30, 30] = 1  # the centre cell of the square
    m = grid_map(states, scale=0.05, max_d=2.0)
    square = ([0.5, -0.5, -0.5, 0.5], [0.5, 0.5, -0.5, -0.5])
    assert not polygon_hits(native, m, [(1.5, 1.5, 0.0)], *square)[0]
    assert polygon_hits(native, m, [(1.5 + 0.5, 1.5, 0.0)], *square)[0]  # an edge midpoint on it


def test_polygon_rotates_with_heading(native, grid_map):
    states = -np.ones((40, 40), int)
    states[30, 20] = 1  # obstacle at world (2.0, 3.0)
    m = grid_map(states, scale=0.1, max_d=2.0)
    tri = ([1.0, 0.9, 0.9], [0.0, 0.05, -0.05])  # a thin spike pointing along +x
    hits = polygon_hits(native, m, [(2.0, 2.0, math.pi / 2), (2.0, 2.0, 0.0), (3.0, 2.0, math.pi)], *tri)
    np.testing.assert_array_equal(hits, [True, False, False])
    side = ([0.0, 0.05, -0.05], [1.0, 0.9, 0.9])  # vertex (0, 1) goes to (x - 1, y) at pi/2
    assert polygon_hits(native, m, [(3.0, 3.0, math.pi / 2)], *side)[0]


def test_polygon_check_matches_pool(native, grid_map):
    rng = np.random.default_rng(8)
    m = grid_map(np.where(rng.random((25, 25)) < 0.05, 1, -1), scale=0.2, max_d=1.0)
    col = native.collision.Polygon()
    col.set_polygon([0.3, -0.2, -0.2], [0.0, 0.15, -0.15])
    poses = np.stack([rng.uniform(-0.5, 5.5, 300), rng.uniform(-0.5, 5.5, 300),
                      rng.uniform(-4, 4, 300)], 1).astype(F)
    hits = pool_hits(native.DiffDrivePolyBatchSim, native, col, m, poses)
    single = [col.check(m, float(x), float(y), float(t)) for x, y, t in poses]
    np.testing.assert_array_equal(hits, single)
    assert 0 < hits.sum() < 300


# ---- the Python footprint classes ---------------------------------------------

def test_circle_class(native):
    c = native.collision.Circle()
    assert c.radius == 0.10000000149011612
    c.set_radius(0.25)
    assert c.radius == 0.25
    c.radius = -1
    assert c.radius == -1.0
    c.set_radius(radius=0.5)
    assert c.radius == 0.5
    with pytest.raises(TypeError):
        c.radius = "big"
    with pytest.raises(AttributeError):
        c.check


def test_polygon_class_validation(native, capfd):
    p = native.collision.Polygon()
    assert p.get_polygon() == ([0.0] * 4, [0.0] * 4)
    p.set_polygon((0.3, 0, 0), [0, 1, -1])  # tuples are sequences too
    xs, ys = p.get_polygon()
    assert xs == [float(F(0.3)), 0.0, 0.0] and xs[0] > 0.3 and ys == [0.0, 1.0, -1.0]
    for args, msg in [(([1, 2], [1]), "^x and y coordinate lists must have same length$"),
                      (([0] * 5, [0] * 5), "^maximum 4 vertices supported$"),
                      (([], []), "^polygon must have at least 1 vertex$")]:
        with pytest.raises(RuntimeError, match=msg):
            p.set_polygon(*args)
    capfd.readouterr()
    with pytest.raises(ValueError, match="^set_polygon: a polygon needs at least 3 vertices, got 2$"):
        p.set_polygon([1, 2], [3, 4])  # refused, not left as it was with a warning
    assert capfd.readouterr().out == ""
    assert p.get_polygon()[0] == xs
    with pytest.raises(TypeError):
        p.set_polygon(xs=[1, 2, 3], ys=[1, 2, 3])
    with pytest.raises(TypeError):
        p.set_polygon(["a", "b", "c"], [1, 2, 3])


def test_polygon_fewer_vertices_after_more(native, grid_map):
    p = native.collision.Polygon()
    p.set_polygon([0, 1, 0], [0, 0, 1])
    p.set_polygon([0, 1, 1, 0], [0, 0, 1, 1])
    states = -np.ones((30, 30), int)
    states[10, 10] = 1  # where vertex (1, 1) lands at pose (9, 9)
    m = grid_map(states, max_d=5.0)
    assert p.check(m, 9.0, 9.0, 0.0)
    p.set_polygon([0, 3, 0], [0, 0, 3])
    assert p.get_polygon() == ([0.0, 3.0, 0.0], [0.0, 0.0, 3.0])
    assert not p.check(m, 9.0, 9.0, 0.0)  # the stale fourth entry is ignored


def test_polygon_check_arguments(native, native_map_from_collection):
    p = native.collision.Polygon()
    empty = native_map_from_collection
    with pytest.raises(RuntimeError, match="Map handle is empty"):
        p.check(empty, 0.0, 0.0, 0.0)
    with pytest.raises(TypeError):
        p.check(None, 0.0, 0.0, 0.0)


@pytest.fixture
def native_map_from_collection(native):
    return native.MapCollection().get(0)
