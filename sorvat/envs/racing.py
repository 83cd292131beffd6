"""Racing: dynamic single-track cars lap a closed track.

``RacingVectorEnv`` is the vector environment over one pool of N cars;
``RacingEnv`` the single one (``gymnasium.make("sorvat.envs:sorvat/Racing-v0")``).

The track's centre line is derived from the map: seen from the centre of
the free cells, every direction crosses the track once, and the middle of
that free stretch is a centre-line point; on tracks that are not so
star-shaped, the skeleton of the free space (scikit-image) ordered into a
loop. ``centre_line`` can be given instead: an (M, 2) array of points in
driving order, the path of a waypoint CSV file (``load_waypoints``), or
"skeleton". Progress is the arc length along that line, counted in the
direction of its points; a lap is one line length of progress from where
the car started, and ``info`` carries the laps completed (``laps``), the
time of the last one (``lap_time``, s; 0 before the first), the pose
(``pose``: x, y, heading) and the speed (``speed``, m/s).

Observation (float32): the laser scan, then the car's speed (m/s), steering
angle (rad), yaw rate (rad/s) and slip angle (rad); or, with
``observation_form="f1tenth"``, a Dict with the F1TENTH gym's keys. Action
(float32): (steering rate, acceleration) within the model's limits, or
(steering angle, speed) targets with ``action_form`` "f1tenth" or
"targets"; actions outside the box are clamped by the model, wrong shapes
and non-finite values raise ``ValueError``. The car is the ``vehicle`` and
``footprint`` given (presets "default" and "f1tenth"). Reward:
``progress_reward`` per metre of progress along the centre line (negative
when driving backwards), ``-collision_penalty`` on collision. Terminated on collision; truncated after ``max_steps`` steps.
Cars start at rest on the centre line, at random places, facing along it, or
at the poses given with ``reset(options={"poses": poses})``.
"""

import math
import os

import numpy as np
from gymnasium import Env, spaces
from gymnasium.vector import AutoresetMode, VectorEnv
from gymnasium.vector.utils import batch_space

from .. import _native_host
from .base import (_BOOL, _FLOAT32, _INT64, _SAME_STEP, BatchVectorEnv, SingleEnv, _as_map_list, _check_finite,
                   _check_options, _finite, _picture_read_at_default_scale)

__all__ = ["RacingEnv", "RacingVectorEnv", "centre_line_of", "centre_line_from_skeleton", "load_waypoints",
           "preset_vehicle", "preset_footprint", "default_substeps", "tyre_rate", "VEHICLE_PRESETS",
           "FOOTPRINT_PRESETS"]

_CANDIDATES = {}  # centre-line search blocks of recent tracks, shared by their environments
CAR_XS = [0.25, -0.15, -0.15, 0.25]  # a 0.4 m x 0.24 m body around the centre of gravity
CAR_YS = [0.12, 0.12, -0.12, -0.12]

# The cars the racing environments know by name. "default": the dynamic
# single-track model's own parameters (an F1TENTH-sized car, 0-3 m/s,
# acceleration -5..3 m/s^2) and the 0.4 m x 0.24 m body above. "f1tenth": the
# F1TENTH gym's default car: the same mass, inertia, tyres and steering,
# speed -5..20 m/s, acceleration limit 9.51 m/s^2 that falls as
# 9.51 v_switch / v above v_switch = 7.319 m/s, and a 0.58 m x 0.31 m body
# centred on the pose.
VEHICLE_PRESETS = {
    "default": {},
    "f1tenth": {"acc_min": -9.51, "acc_max": 9.51, "v_min": -5.0, "v_max": 20.0},
}
V_SWITCH = {"f1tenth": 7.319}
FOOTPRINT_PRESETS = {
    "default": (CAR_XS, CAR_YS),
    "f1tenth": ([0.29, -0.29, -0.29, 0.29], [0.155, 0.155, -0.155, -0.155]),
}


def preset_vehicle(name="default", module=None):
    """A ``sorvat.dynamics.BicycleDynamics`` of the car called ``name``
    ("default" or "f1tenth"; see ``VEHICLE_PRESETS``)."""
    if not isinstance(name, str) or name not in VEHICLE_PRESETS:
        raise ValueError(f"vehicle must be a BicycleDynamics or one of {sorted(VEHICLE_PRESETS)}, got {name!r}")
    model = (module or _native_host).dynamics.BicycleDynamics()
    for key, value in VEHICLE_PRESETS[name].items():
        setattr(model, key, value)
    return model


def preset_footprint(name="default", module=None):
    """A ``sorvat.collision.Polygon``: the body of the car called ``name``
    ("default" or "f1tenth"; see ``FOOTPRINT_PRESETS``)."""
    if not isinstance(name, str) or name not in FOOTPRINT_PRESETS:
        raise ValueError(f"footprint must be a Circle, a Polygon or one of {sorted(FOOTPRINT_PRESETS)}, "
                         f"got {name!r}")
    body = (module or _native_host).collision.Polygon()
    body.set_polygon(*FOOTPRINT_PRESETS[name])
    return body


def _as_module_object(obj, cls):
    """obj as an object of cls (its counterpart in another sorvat module is
    carried over by its pickled state), or None when it is neither."""
    if isinstance(obj, cls):
        return obj
    if type(obj).__name__ == cls.__name__ and type(obj).__module__.startswith("sorvat"):
        copy = cls.__new__(cls)
        copy.__setstate__(obj.__getstate__())
        return copy
    return None


def tyre_rate(model):
    """The fastest rate (1/s) at which the dynamic branch of ``model`` (speeds
    of 1 m/s and more) lets yaw rate and slip settle: the largest magnitude
    among the eigenvalues of their linearised equations, over the car's speeds
    and accelerations (largest at the lowest speed, since the tyre forces act
    as 1/v)."""
    a, b, h, g = float(model.a), float(model.b), float(model.h), 9.81
    mu, m, inertia, cf, cr = (float(model.mu), float(model.m), float(model.I_z), float(model.C_Sf),
                              float(model.C_Sr))
    l = a + b
    speed = np.geomspace(1.0, max(1.0, abs(float(model.v_min)), abs(float(model.v_max))), 64)[:, None]
    acc = np.linspace(float(model.acc_min), float(model.acc_max), 9)[None, :]
    ff, fr = g * b - h * acc, g * a + h * acc
    yaw_yaw = -mu * m / (speed * l * inertia) * (a * a * cf * ff + b * b * cr * fr)
    yaw_slip = np.broadcast_to(mu * m / (l * inertia) * (b * cr * fr - a * cf * ff), yaw_yaw.shape)
    slip_yaw = mu / (speed * speed * l) * (b * cr * fr - a * cf * ff) - 1.0
    slip_slip = -mu / (speed * l) * (cr * fr + cf * ff)
    jacobians = np.stack([np.stack([yaw_yaw, yaw_slip], -1), np.stack([slip_yaw, slip_slip], -1)], -2)
    rate = np.abs(np.linalg.eigvals(jacobians)).max()
    return float(rate) if np.isfinite(rate) else float("inf")


# Most Euler steps default_substeps picks: real cars at the environments' dt
# need a handful; thousands mean parameters far from any car.
MAX_DEFAULT_SUBSTEPS = 1000


def default_substeps(model, dt):
    """Euler steps per environment step of ``dt`` for ``model``: enough that
    each is no longer than the tyres' fastest time constant (1 / ``tyre_rate``).
    A longer step overshoots (Euler's factor 1 - h rate turns negative): yaw
    rate and slip flip sign from step to step instead of settling, and past
    twice that length they grow without bound. ``ValueError`` when that takes
    more than ``MAX_DEFAULT_SUBSTEPS`` (1000)."""
    rate = tyre_rate(model)
    if not np.isfinite(rate):
        raise ValueError("the vehicle's parameters give no finite tyre rate: give substeps")
    count = max(1, int(math.ceil(float(dt) * rate * (1 - 1e-9))))
    if count > MAX_DEFAULT_SUBSTEPS:
        raise ValueError(f"the vehicle's parameters need {count} Euler steps per step of dt={float(dt)!r} (tyre "
                         f"rate {rate:.4g}/s), more than {MAX_DEFAULT_SUBSTEPS}: check I_z, m, mu, C_Sf, C_Sr, a "
                         "and b, or give substeps")
    return count


def load_waypoints(path):
    """The (M, 2) x, y points of a waypoint CSV file as F1TENTH's maps ship
    them: values separated by commas, semicolons, or spaces and tabs, lines
    starting with "#" skipped, a UTF-8 byte-order mark (a spreadsheet's "CSV
    UTF-8") ignored. A header that names the columns ("# s_m; x_m; y_m; ..."
    or "x, y, ...") chooses the x and y columns; otherwise they are the first
    two. A last point that repeats the first (a closed list) is dropped.
    ``ValueError``, naming the file, for a file that is not UTF-8 text, a
    value that is not a number, or fewer than 3 distinct points."""
    name = os.fspath(path)
    ix, iy, points = 0, 1, []
    try:
        with open(name, encoding="utf-8-sig") as f:
            lines = f.readlines()
    except UnicodeDecodeError as e:
        raise ValueError(f"{name} is not a waypoint file: not UTF-8 text ({e.reason} at byte {e.start})") from None
    for number, line in enumerate(lines, 1):
        text = line.strip()
        if not text:
            continue
        body = text.lstrip("#")
        separator = ";" if ";" in text else "," if "," in text else None  # None: spaces and tabs
        fields = [v.strip() for v in body.split(separator)]
        names = [v.lower() for v in fields]
        if not points and ("x_m" in names or "x" in names) and ("y_m" in names or "y" in names):
            ix = names.index("x_m") if "x_m" in names else names.index("x")
            iy = names.index("y_m") if "y_m" in names else names.index("y")
            continue
        if text.startswith("#"):
            continue
        try:
            points.append((float(fields[ix]), float(fields[iy])))
        except (ValueError, IndexError):
            raise ValueError(f"{name}, line {number}: expected numbers in columns {ix + 1} "
                             f"and {iy + 1}, got {text!r}") from None
    line = np.array(points, np.float32).reshape(-1, 2)
    if len(line) >= 2 and np.hypot(*(line[0] - line[-1])) < 1e-6:  # a closed list repeats its first point
        line = line[:-1]
    if len(line) < 3 or not np.isfinite(line).all() or len(np.unique(line, axis=0)) < 3:
        raise ValueError(f"{name}: a centre line needs at least 3 distinct finite points, got {len(line)} "
                         f"({len(np.unique(line, axis=0))} distinct)")
    return line


def _counter_clockwise(points):
    x, y = points[:, 0].astype(np.float64), points[:, 1].astype(np.float64)
    area = np.dot(x, np.roll(y, -1)) - np.dot(y, np.roll(x, -1))
    return points if area >= 0 else points[::-1].copy()


def centre_line_from_skeleton(map, spacing=0.2):
    """Centre-line points (M, 2) of a closed track, counter-clockwise, every
    ``spacing`` metres along the skeleton of its free space (scikit-image's
    ``skeletonize``), with dead ends pruned and the rest ordered into one
    loop. ``ValueError`` when the skeleton is not one loop; ``ImportError``
    without scikit-image."""
    try:
        from skimage.morphology import skeletonize
    except ImportError as e:
        raise ImportError("the centre line from a map's skeleton needs scikit-image: "
                          "pip install scikit-image") from e
    skeleton = skeletonize(map.occupancy_array() < 0)
    cells = {(int(j), int(i)) for j, i in zip(*np.nonzero(skeleton))}
    steps = ((0, 1), (1, 0), (0, -1), (-1, 0), (1, 1), (1, -1), (-1, 1), (-1, -1))

    def neighbours(cell):
        j, i = cell
        return [c for c in ((j + dj, i + di) for dj, di in steps) if c in cells]

    # Prune the dead ends (spurs, specks of free space) branch by branch: from
    # each end, remove cells while they have at most one neighbour left, up to
    # the junction. Each cell is visited a bounded number of times, so a long
    # spur in a large map costs its length, not a pass over the map per cell.
    ends = [c for c in cells if len(neighbours(c)) <= 1]
    while ends:
        for cell in ends:
            while cell in cells:
                near = neighbours(cell)
                if len(near) > 1:
                    break
                cells.discard(cell)
                if not near:
                    break
                cell = near[0]
        ends = [c for c in cells if len(neighbours(c)) <= 1]
    if len(cells) < 8:
        raise ValueError("the free space's skeleton has no loop: is this a closed track?")
    start = min(cells)
    order, seen, here = [start], {start}, start
    while True:  # walk the loop, to a 4-neighbour first (they are nearer)
        nxt = next((c for c in neighbours(here) if c not in seen), None)
        if nxt is None:
            break
        order.append(nxt)
        seen.add(nxt)
        here = nxt
    closes = max(abs(here[0] - start[0]), abs(here[1] - start[1])) <= 1
    if not closes or len(order) < 0.9 * len(cells):
        raise ValueError("the free space's skeleton is not one loop (branches, or several tracks); "
                         "give centre_line as waypoints")
    ox, oy = map.origin()
    s = map.scale()
    every = max(1, int(round(spacing / s)))
    ji = np.array(order[::every], np.float64)
    points = np.column_stack([ox + ji[:, 1] * s, oy + ji[:, 0] * s]).astype(np.float32)
    return _counter_clockwise(points)


def centre_line_of(map, points=360):
    """Centre-line points (M, 2) of a closed track, counter-clockwise, from
    the middle of the free stretch each direction from the centre of the free
    cells crosses. ``ValueError`` when a direction crosses none or several."""
    occ = map.occupancy_array()
    j, i = np.nonzero(occ < 0)
    ox, oy = map.origin()
    s = map.scale()
    cx, cy = ox + i.mean() * s, oy + j.mean() * s
    angles = np.linspace(0, 2 * np.pi, points, endpoint=False)
    radii = np.arange(0, np.hypot(map.width(), map.height()) * s, s / 2)
    px = cx + np.cos(angles)[:, None] * radii[None, :]
    py = cy + np.sin(angles)[:, None] * radii[None, :]
    ci = np.round((px - ox) / s).astype(int)
    cj = np.round((py - oy) / s).astype(int)
    inside = (ci >= 0) & (ci < map.width()) & (cj >= 0) & (cj < map.height())
    free = np.zeros_like(inside)
    free[inside] = occ[cj[inside], ci[inside]] < 0
    starts = np.diff(free.astype(np.int8), axis=1, prepend=0) == 1
    if not (starts.sum(axis=1) == 1).all():
        raise ValueError("the track is not star-shaped around the centre of its free cells; "
                         "give centre_line explicitly")
    mid = np.array([radii[np.flatnonzero(row)].mean() for row in free])
    return np.column_stack([cx + np.cos(angles) * mid, cy + np.sin(angles) * mid]).astype(np.float32)


def _centre_line(track, given):
    """The centre line: derived (None), from the skeleton ("skeleton"), read
    from a waypoint CSV file (a path), or given as points."""
    if given is None:
        try:
            return centre_line_of(track)
        except ValueError as star:
            try:
                return centre_line_from_skeleton(track)
            except (ValueError, ImportError) as skeleton:
                raise ValueError(f"{star}; and from the skeleton: {skeleton}") from None
    if isinstance(given, str) and given == "skeleton":
        return centre_line_from_skeleton(track)
    if isinstance(given, (str, bytes, os.PathLike)):
        return load_waypoints(given)
    return np.asarray(given, np.float32)


ACTION_FORMS = ("rates", "f1tenth", "targets")
STEER_DELAY = 2  # steps by which the f1tenth action form delays steering targets, as the gym does
# the gym observation's entries after the scans, in the order the racing task writes them
_GYM_COLUMNS = ("ang_vels_z", "collisions", "lap_counts", "lap_times", "linear_vels_x", "linear_vels_y", "poses_theta",
                "poses_x", "poses_y")


def _car(vehicle, footprint, v_switch):
    """(model, body, footprint for drawing, v_switch) from the environment's
    vehicle, footprint and v_switch arguments."""
    if isinstance(vehicle, str):
        model = preset_vehicle(vehicle)
        v_switch = V_SWITCH.get(vehicle) if v_switch is None else v_switch
        footprint = vehicle if footprint is None else footprint
    else:
        model = _as_module_object(vehicle, _native_host.dynamics.BicycleDynamics)
        if model is None:
            raise ValueError(f"vehicle must be a sorvat.dynamics.BicycleDynamics or one of "
                             f"{sorted(VEHICLE_PRESETS)}, got {type(vehicle).__name__}")
        footprint = "default" if footprint is None else footprint
    if v_switch is not None:
        _check_options(v_switch=(v_switch, "positive"))
        v_switch = float(v_switch)
    if isinstance(footprint, str):
        body = preset_footprint(footprint)
    else:
        body = _as_module_object(footprint, _native_host.collision.Polygon) or \
            _as_module_object(footprint, _native_host.collision.Circle)
        if body is None:
            raise ValueError(f"footprint must be a sorvat.collision.Circle, a Polygon or one of "
                             f"{sorted(FOOTPRINT_PRESETS)}, got {type(footprint).__name__}")
    if isinstance(body, _native_host.collision.Circle):
        drawn = ("circle", float(body.radius))
    else:
        xs, ys = body.__getstate__()[1]
        drawn = ("polygon", list(xs), list(ys))
    return model, body, drawn, v_switch


def _segment_distances(points, line, seg, len2):
    """Distances (len(points), len(line)) from each point to each centre-line
    segment (line[k] + t seg[k], t in [0, 1]), in float64."""
    d = points[:, None, :] - line[None]
    t = np.clip((d * seg[None]).sum(axis=2) / len2[None], 0, 1)
    return np.sqrt(((d - t[..., None] * seg[None]) ** 2).sum(axis=2))


def _near_segments(line, seg, x0, y0, block, nx, ny, most, tile=8):
    """For each block of the nx x ny grid (side ``block`` from x0, y0; row by
    row), the segments within its centre's nearest distance plus the block's
    diagonal: how many, and the first ``width`` of them in ascending order
    padded with the last (width: the most any block with at most ``most``
    has, at most ``most``). Linear in the segments: the blocks are taken
    ``tile`` x ``tile`` at a time, and each tile measures only the segments
    that can be near one of its blocks (within its centre's nearest
    distance plus twice its half diagonal and the margin); temporaries hold
    about 2^18 distances."""
    len2 = np.maximum((seg ** 2).sum(axis=1), 1e-12)
    margin = block * np.sqrt(2.0) * 1.001 + 1e-6
    reach = tile * block * np.sqrt(2.0) * 1.001 + 1e-6 + margin  # twice the tile's half diagonal, and the margin
    tx, ty = -(-nx // tile), -(-ny // tile)
    jj, ii = np.mgrid[:ty, :tx]
    tile_centres = np.column_stack([x0 + (ii.ravel() + 0.5) * tile * block, y0 + (jj.ravel() + 0.5) * tile * block])
    count = np.zeros(nx * ny, np.int64)
    rows = [None] * (nx * ny)
    per = max(1, (1 << 18) // len(line))  # tiles measured at once: temporaries of about 2^18 distances
    for start in range(0, len(tile_centres), per):
        dist = _segment_distances(tile_centres[start:start + per], line, seg, len2)
        keep = dist <= dist.min(axis=1, keepdims=True) + reach
        for t in range(len(dist)):
            j0, i0 = divmod(start + t, tx)
            bj, bi = np.mgrid[j0 * tile:min(ny, j0 * tile + tile), i0 * tile:min(nx, i0 * tile + tile)]
            blocks = (bj * nx + bi).ravel()
            centres = np.column_stack([x0 + (bi.ravel() + 0.5) * block, y0 + (bj.ravel() + 0.5) * block])
            segments = np.flatnonzero(keep[t])
            step = max(1, (1 << 18) // len(segments))
            for first in range(0, len(blocks), step):
                d = _segment_distances(centres[first:first + step], line[segments], seg[segments], len2[segments])
                near = d <= d.min(axis=1, keepdims=True) + margin
                count[blocks[first:first + step]] = near.sum(axis=1)
                for b, row in zip(blocks[first:first + step], near):
                    rows[b] = segments[row][:most]
    width = int(min(most, count[count <= most].max(initial=1)))
    out = np.empty((nx * ny, width), np.int64)
    for b, row in enumerate(rows):
        out[b, :min(width, len(row))] = row[:width]
        out[b, len(row):] = row[-1]
    return count, out


class RacingVectorEnv(BatchVectorEnv, VectorEnv):
    """N cars in one pool; see the module docstring for the task.

    Keyword arguments: ``maps`` (a ``Map`` of a closed track, or its world
    name or map file path, or None for the shipped track), ``centre_line``
    (None: derived from the map; an (M, 2) array; a waypoint CSV path;
    "skeleton"), ``beams`` (54), ``fov`` (3/2 pi), ``rmax`` (6 m), ``dt`` (0.02 s), ``max_steps``
    (two laps at a third of the car's top speed, at least 1 m/s), ``clearance``
    (0.25 m; places nearer the walls are not used as starts),
    ``progress_reward`` (1.0), ``collision_penalty`` (10), ``vehicle`` (a
    ``sorvat.dynamics.BicycleDynamics`` or a preset name: "default",
    "f1tenth"), ``footprint`` (a ``sorvat.collision.Polygon`` or ``Circle``,
    or a preset name; by default the vehicle preset's body), ``v_switch``
    (m/s above which the acceleration limit falls as acc_max v_switch / v;
    the preset's, or None), ``substeps`` (explicit Euler steps of dt /
    substeps per step; by default ``default_substeps``: none longer than the
    tyres' fastest time constant), ``max_yaw_rate`` (rad/s; default twice
    the kinematic yaw rate at full speed and steering, plus 5) and
    ``max_slip`` (pi/2 rad): a car beyond them, or with a state that is not
    finite, has run away; its episode ends with the collision penalty and
    ``info["runaway"]``. ``action_form`` ("rates": steering rate and
    acceleration; "f1tenth": steering angle and speed targets through the
    F1TENTH gym's controller, see ``_gym_inputs``; "targets": the same
    targets reached at once, see ``target_inputs``), ``observation_form``
    ("flat", or "f1tenth": a Dict with the gym's keys), ``cars_per_race``
    (1: every k consecutive cars share the track, seeing and hitting each
    other; k must divide num_envs), ``start_gap`` (1 m between the cars of a
    race at the start). ``range_noise``, ``beam_dropout``, ``autoreset_mode``,
    ``render_mode``, ``normalize_actions``, ``max_episode_steps`` as for the
    navigation task.
    """

    default_max_steps = None  # from the track and the car: see __init__

    def __init__(self, num_envs=1, *, maps=None, centre_line=None, beams=54, fov=1.5 * np.pi, rmax=6.0, dt=0.02,
                 max_steps=None, clearance=0.25, progress_reward=1.0, collision_penalty=10.0, range_noise=0.0,
                 beam_dropout=0.0, autoreset_mode=AutoresetMode.NEXT_STEP, render_mode=None, substeps=None,
                 max_yaw_rate=None, max_slip=np.pi / 2, action_form="rates", cars_per_race=1, start_gap=1.0,
                 normalize_actions=False, max_episode_steps=None, truncates=True, vehicle="default",
                 footprint=None, v_switch=None, observation_form="flat"):
        _check_options(progress_reward=(progress_reward, None), collision_penalty=(collision_penalty, None),
                       start_gap=(start_gap, "non_negative"))
        if action_form not in ACTION_FORMS:
            raise ValueError(f"action_form must be one of {', '.join(map(repr, ACTION_FORMS))}, got {action_form!r}")
        if observation_form not in ("flat", "f1tenth"):
            raise ValueError(f"observation_form must be 'flat' or 'f1tenth', got {observation_form!r}")
        self.observation_form = observation_form
        self._model, self._body, self.footprint, self.v_switch = _car(vehicle, footprint, v_switch)
        if substeps is None and isinstance(dt, (int, float, np.integer, np.floating)) and np.isfinite(dt) and dt > 0:
            substeps = default_substeps(self._model, dt)
        if not isinstance(cars_per_race, (int, np.integer)) or cars_per_race < 1 or \
                not isinstance(num_envs, (int, np.integer)) or num_envs % cars_per_race:
            raise ValueError(f"cars_per_race must be a whole number of at least 1 that divides num_envs "
                             f"({num_envs!r}), got {cars_per_race!r}")
        self.action_form, self.cars_per_race, self.start_gap = action_form, int(cars_per_race), float(start_gap)
        self.progress_reward = float(progress_reward)
        self._max_yaw_rate, self.max_slip = max_yaw_rate, float(max_slip)
        self.collision_penalty = float(collision_penalty)
        scale_assumed = _picture_read_at_default_scale(maps)
        maps = _as_map_list(maps, _native_host, "track")
        if len(maps) != 1:
            raise ValueError("the racing task takes one track map")
        line = _centre_line(maps[0], centre_line)
        if max_steps is None and max_episode_steps is None and isinstance(dt, (int, float, np.integer, np.floating)) \
                and np.isfinite(dt) and dt > 0 and line.ndim == 2 and line.shape[1:] == (2,) and np.isfinite(line).all():
            # two laps at a third of the car's top speed (at least 1 m/s)
            lap = float(np.hypot(*(np.roll(line, -1, axis=0) - line).T.astype(np.float64)).sum())
            speed = max(1.0, max(abs(float(self._model.v_min)), abs(float(self._model.v_max))) / 3)
            max_steps = max(1, int(math.ceil(2 * lap / speed / float(np.float32(dt)))))
        super().__init__(num_envs, maps=maps, default_world="track", beams=beams, fov=fov, rmax=rmax, dt=dt,
                         max_steps=max_steps, clearance=clearance, range_noise=range_noise,
                         beam_dropout=beam_dropout, autoreset_mode=autoreset_mode, render_mode=render_mode,
                         substeps=1 if substeps is None else substeps, normalize_actions=normalize_actions,
                         max_episode_steps=max_episode_steps, truncates=truncates)
        if line.ndim != 2 or line.shape[1] != 2 or len(line) < 3 or not np.isfinite(line).all():
            raise ValueError("centre_line must be an (M, 2) array of at least 3 finite points")
        distinct = line[np.any(line != np.roll(line, 1, axis=0), axis=1)]  # repeats in a row dropped
        if len(np.unique(distinct, axis=0)) < 3:
            raise ValueError(f"centre_line must have at least 3 distinct points, got {len(np.unique(line, axis=0))}")
        low, high = self._maps_extent()
        outside = ~((line >= low) & (line <= high)).all(axis=1)
        if outside.any():
            k = int(np.flatnonzero(outside)[0])
            hint = (" (the map picture was read at 0.05 m per cell with the centre of its bottom-left cell at "
                    "0, 0, as no YAML file of the same name lies beside it: give the map's YAML file, or a Map "
                    "from sorvat.Map.load_image(path, resolution, origin_x, origin_y, 0.0))") if scale_assumed else ""
            raise ValueError(f"centre_line must lie on the track's map: point {k} at ({line[k, 0]:g}, "
                             f"{line[k, 1]:g}) is outside x {low[0]:g}..{high[0]:g}, y {low[1]:g}..{high[1]:g}"
                             + hint)
        self.centre_line = line = line.astype(np.float32)
        seg = np.roll(line, -1, axis=0) - line
        self._seg, self._seg_len = seg, np.hypot(seg[:, 0], seg[:, 1])
        self._arc = np.concatenate([[0], np.cumsum(self._seg_len)[:-1]]).astype(np.float64)
        self.lap_length = float(self._seg_len.sum())
        self._seg_len2 = np.maximum(self._seg_len ** 2, 1e-12)
        self._build_candidates()
        n = self.num_envs
        self._last = np.zeros(n)  # progress at the previous step
        self._travelled = np.zeros(n)  # progress since the start, along the line (m)
        self._time = np.zeros(n)  # simulated time since the start (s)
        self._lap_start = np.zeros(n)  # when the current lap began (s)
        self._laps = np.zeros(n, np.int64)
        self._lap_time = np.zeros(n, np.float32)
        self._steer_queue = np.zeros((n, STEER_DELAY), np.float32)  # the f1tenth form's steering targets, newest first
        self._steer_count = np.zeros(n, np.int64)  # targets queued since the reset
        self._noisy_scans = np.zeros(n, np.uint64)  # each car's place in its scan-noise stream
        self._gym = observation_form == "f1tenth"
        if self._gym:
            self.single_observation_space = self._gym_space()
            self.observation_space = batch_space(self.single_observation_space, n)
        gym_space = self._gym_space()
        d = self._model
        car = [d.delta_min, d.delta_max, d.delta_dot_min, d.delta_dot_max, d.v_min, d.v_max, d.acc_min, d.acc_max,
               self.v_switch or 0.0]
        rules = {"lap": self.lap_length, "dt": float(self.dt), "progress_reward": self.progress_reward,
                 "collision_penalty": self.collision_penalty, "runaway_low": (self._state_low - self._slack).tolist(),
                 "runaway_high": (self._state_high + self._slack).tolist(), "car": [float(v) for v in car],
                 "form": ACTION_FORMS.index(self.action_form), "normalized": self.normalize_actions,
                 "action_low": self._act_low.tolist(), "action_half_span": self._act_span.tolist(),
                 "range_noise": self.range_noise,
                 "beam_dropout": self.beam_dropout, "fov": float(self.fov), "rmax": float(self.rmax),
                 "sub_dt": float(self._sub_dt), "substeps": self.substeps, "limit": self._limit, "beams": self.beams}
        # every step, restart and observation of the cars goes through the library's racing task, on these arrays
        self._race = _native_host._Race(
            self._centre, self.pool, self.states, self.hits, self.scan, self._last, self._time, self._travelled,
            self._lap_start, self._laps, self._lap_time, self._steps, self._needs_reset, self._steer_queue,
            self._steer_count, self._noisy_scans, self._stream, self._obs_low, self._obs_high,
            np.array([gym_space[k].low for k in _GYM_COLUMNS], np.float32),
            np.array([gym_space[k].high for k in _GYM_COLUMNS], np.float32), rules)
        columns = self.beams if self._gym else self._obs_low.shape[0]
        self._obs_shape, self._gym_shape = (n, columns), (len(_GYM_COLUMNS), n)
        self._numbers_shape, self._flags_shape, self._pose_shape = (4, n), (5, n), (n, 3)

    def step(self, actions):
        """One step of every car: the action form, the pool's step and senses,
        the race and the observations in one call into the module."""
        a = self._checked_actions(actions)
        obs = np.empty(self._obs_shape, _FLOAT32)
        gym = np.empty(self._gym_shape, _FLOAT32) if self._gym else None
        numbers = np.empty(self._numbers_shape, _FLOAT32)  # handed out as rows of their own
        flags = np.empty(self._flags_shape, _BOOL)
        pose = np.empty(self._pose_shape, _FLOAT32)
        laps = np.empty(self.num_envs, _INT64)
        ended, restarting = self._race.step(a, self._mode, obs, gym, numbers, flags, pose, laps)
        if ended < 0:
            _check_finite(a, "actions")
        if restarting:  # NEXT_STEP: these cars' step only starts their next episode
            self._reset_envs(flags[4])
            self._observe_rows(flags[4], obs, gym)
        elif self._rendering:
            self._drawn()
        # (indexing makes a row a quarter of what unpacking costs)
        reward, progress, lap_time, speed = numbers[0], numbers[1], numbers[2], numbers[3]
        terminated, truncated, collided, runaway = flags[0], flags[1], flags[2], flags[3]
        every = self._every
        info = {"collided": collided, "_collided": every, "progress": progress, "_progress": every,
                "laps": laps, "_laps": every, "lap_time": lap_time, "_lap_time": every, "pose": pose,
                "_pose": every, "speed": speed, "_speed": every, "runaway": runaway, "_runaway": every}
        if ended and self._mode == _SAME_STEP:
            done = terminated | truncated
            task_info = {key: info[key] for key in self._info_layout()}
            info.update(self._final_infos(self._handed_out(obs, gym), task_info, done))
            self._reset_envs(done)
            obs = obs.copy()  # (the finished observations stay as they were)
            gym = None if gym is None else gym.copy()
            self._observe_rows(done, obs, gym)
        return self._handed_out(obs, gym), reward, terminated, truncated, info

    def _handed_out(self, obs, gym):
        """The observation as handed out: the flat rows, or the gym's Dict of
        the scans and the rows of its columns."""
        if gym is None:
            return obs
        # (the Dict space's order: its keys sorted; written out, as indexing beats iterating the rows)
        return {"ang_vels_z": gym[0], "collisions": gym[1], "lap_counts": gym[2], "lap_times": gym[3],
                "linear_vels_x": gym[4], "linear_vels_y": gym[5], "poses_theta": gym[6], "poses_x": gym[7],
                "poses_y": gym[8], "scans": obs}

    def _observe_rows(self, rows, obs, gym):
        """Scans the cars of rows again (with the rest of their races) and
        writes their observation rows into obs (and gym)."""
        if self._group_size > 1:
            rows = np.repeat(rows.reshape(-1, self._group_size).any(axis=1), self._group_size)
        self.pool.get_range(self.scan, self.beams, self.fov, self.rmax, rows)
        self._race.observe(rows, obs, gym)
        if self._rendering:
            self._drawn()

    def _observe(self, rescan=None):
        # (reset's observation: every car scanned and observed)
        obs = np.empty(self._obs_shape, _FLOAT32)
        gym = np.empty(self._gym_shape, _FLOAT32) if self._gym else None
        self.pool.get_range(self.scan, self.beams, self.fov, self.rmax)
        self._race.observe(None, obs, gym)
        if self._rendering:
            self._drawn()
        return self._handed_out(obs, gym)

    # ---- centre line ---------------------------------------------------------

    def _progress(self, xy):
        """Arc length (m) of the nearest centre-line point to each position
        (of the first such point, on a tie). The nearest segment is sought
        among the candidates of the position's block (see
        _build_candidates), which always include it; positions off the
        blocks are compared with every segment. One call into the module,
        with numpy's float32 arithmetic (bindings/centre_line.h)."""
        xy = np.ascontiguousarray(xy, np.float32)
        out = np.empty(len(xy))
        self._centre.progress(xy, out)
        return out

    def _build_candidates(self, most=32):
        """Blocks of the map (1/4 m, larger on large maps) each with the
        centre-line segments that can be the nearest one for a position in
        it: those within the block's nearest distance plus the block's
        diagonal (a position is at most half a diagonal from the block's
        centre, which changes each distance by at most as much). A block
        with more than `most` such segments is searched in full."""
        m = self.maps[0]
        scale = m.scale()
        ox, oy = m.origin()
        key = (m.width(), m.height(), scale, ox, oy, most, self.centre_line.tobytes())
        if key in _CANDIDATES:  # the blocks depend on the map's extent and the line only
            self._block, self._grid_origin, self._grid_size, self._grid_all, self._candidates_of = _CANDIDATES[key]
            self._centre = self._centre_line_searcher()
            return
        width, height = m.width() * scale, m.height() * scale
        self._block = max(0.25, float(np.sqrt(width * height / 10000.0)))
        self._grid_x0, self._grid_y0 = ox - scale / 2, oy - scale / 2
        self._grid_nx = int(np.ceil(width / self._block))
        self._grid_ny = int(np.ceil(height / self._block))
        count, self._candidates_of = _near_segments(
            self.centre_line.astype(np.float64), self._seg.astype(np.float64), self._grid_x0, self._grid_y0,
            self._block, self._grid_nx, self._grid_ny, most)
        self._grid_all = count > most
        if len(_CANDIDATES) >= 8:
            _CANDIDATES.pop(next(iter(_CANDIDATES)))
        self._grid_origin = np.array([self._grid_x0, self._grid_y0], np.float32)
        self._grid_size = np.array([self._grid_nx, self._grid_ny], np.float32)
        _CANDIDATES[key] = (self._block, self._grid_origin, self._grid_size, self._grid_all, self._candidates_of)
        self._centre = self._centre_line_searcher()

    def _centre_line_searcher(self):
        """The module's copy of the line and its blocks, for _progress."""
        f32 = np.float32
        return _native_host._CentreLine(
            np.ascontiguousarray(self.centre_line, f32), np.ascontiguousarray(self._seg, f32),
            np.ascontiguousarray(self._seg_len, f32), np.ascontiguousarray(self._seg_len2, f32),
            np.ascontiguousarray(self._arc, np.float64), np.ascontiguousarray(self._candidates_of, np.int64),
            np.ascontiguousarray(self._grid_all, bool), float(self._grid_origin[0]), float(self._grid_origin[1]),
            float(np.float32(self._block)), float(self._grid_size[0]), float(self._grid_size[1]))

    # ---- task hooks ----------------------------------------------------------

    def _make_pool(self, module):
        circle = isinstance(self._body, module.collision.Circle)
        make = module.BicycleDynCircleBatchSim if circle else module.BicycleDynPolyBatchSim
        pool = make(self.num_envs, self._model, self._body)
        pool.set_group_size(self.cars_per_race)  # the cars of a race see and hit each other
        return pool

    def _spaces(self):
        d = self._model
        # Physical bounds: past them the state has run away (the episode ends).
        # The default yaw-rate bound is twice the kinematic yaw rate at full
        # speed and full steering, plus 5 rad/s.
        if self._max_yaw_rate is None:
            steer = max(abs(d.delta_min), abs(d.delta_max))
            self._max_yaw_rate = 2 * max(abs(d.v_min), abs(d.v_max)) * np.tan(steer) / (d.a + d.b) + 5.0
        self.max_yaw_rate = float(self._max_yaw_rate)
        if not (self.max_yaw_rate > 0 and self.max_slip > 0 and np.isfinite([self.max_yaw_rate, self.max_slip]).all()):
            raise ValueError("max_yaw_rate and max_slip must be finite numbers above 0")
        self._state_low = np.array([d.v_min, d.delta_min, -self.max_yaw_rate, -self.max_slip], np.float32)
        self._state_high = np.array([d.v_max, d.delta_max, self.max_yaw_rate, self.max_slip], np.float32)
        self._slack = np.array([1e-3, 1e-3, 0, 0], np.float32)  # speed and steering: room for rounding
        low = np.concatenate([np.zeros(self.beams), self._state_low]).astype(np.float32)
        high = np.concatenate([np.full(self.beams, self._scan_high()), self._state_high]).astype(np.float32)
        if self.action_form != "rates":  # steering angle and speed targets
            act_low = np.array([d.delta_min, d.v_min], np.float32)
            act_high = np.array([d.delta_max, d.v_max], np.float32)
        else:
            act_low = np.array([d.delta_dot_min, d.acc_min], np.float32)
            act_high = np.array([d.delta_dot_max, d.acc_max], np.float32)
        return spaces.Box(low, high, dtype=np.float32), spaces.Box(act_low, act_high, dtype=np.float32)

    def _state_dim(self):
        return 7

    def _draw_poses(self, mask):
        """Places on the centre line, facing along it. The cars of a race that
        start together line up behind each other, start_gap apart; a car that
        restarts alone is placed start_gap or more from the others of its race."""
        k = self.cars_per_race
        if k == 1:  # cars alone: one draw each, in order (as the loop below would make them)
            return self.pose_at(self._rng.uniform(0, self.lap_length, int(mask.sum())))
        s = np.empty(self.num_envs)
        for race in np.unique(np.flatnonzero(mask) // k):
            members = np.arange(race * k, race * k + k)
            chosen = members[mask[members]]
            others = members[~mask[members]]
            if len(others) == 0:
                s[chosen] = self._rng.uniform(0, self.lap_length) - self.start_gap * np.arange(len(chosen))
                continue
            taken = self._progress(self.states[others, :2])
            for car in chosen:
                for _ in range(50):
                    s[car] = self._rng.uniform(0, self.lap_length)
                    gap = np.abs((s[car] - taken + self.lap_length / 2) % self.lap_length - self.lap_length / 2)
                    if (gap >= self.start_gap).all():
                        break
                taken = np.append(taken, s[car])
        return self.pose_at(s[mask])

    def pose_at(self, s):
        """Poses (x, y, heading) on the centre line at arc lengths s (m), facing
        along it: shape (len(s), 3) for a 1-D s, (3,) for a number."""
        given = np.asarray(s, np.float64)
        if given.ndim > 1:
            raise ValueError(f"pose_at: s must be a number or a 1-D array of arc lengths, got shape {given.shape}")
        s = np.atleast_1d(given) % self.lap_length
        k = np.searchsorted(self._arc, s, side="right") - 1
        t = (s - self._arc[k]) / self._seg_len[k]
        xy = self.centre_line[k] + t[:, None] * self._seg[k]
        heading = np.arctan2(self._seg[k, 1], self._seg[k, 0])
        poses = np.column_stack([xy, heading]).astype(np.float32)
        return poses[0] if given.ndim == 0 else poses

    # ---- driving: the action forms and pure pursuit ----------------------------

    def target_inputs(self, targets, rows=None):
        """(steering rate, acceleration) inputs that drive the cars ``rows``
        (all by default) toward (steering angle, speed) targets at once (the
        ``"targets"`` action form): the steering rate that reaches the angle
        within the step (within the model's rate limits), and an acceleration
        proportional to the speed error (gain 10 acc_max / v_max), within the
        model's limits."""
        rows = np.arange(self.num_envs) if rows is None else np.arange(self.num_envs)[rows]
        targets = np.ascontiguousarray(targets, np.float32).reshape(len(rows), 2)
        out = np.empty((len(rows), 2), np.float32)
        self._race.target_inputs(targets, np.ascontiguousarray(rows, np.int64), out)
        return out

    def pure_pursuit(self, speed=2.0, lookahead=1.0, rows=None):
        """Actions, in this environment's action form (and space: normalised
        with ``normalize_actions``), with which the cars ``rows`` (all by
        default) follow the centre line at ``speed`` m/s: pure pursuit of the
        point ``lookahead`` metres ahead along the line. For the ``"rates"``
        form the targets are turned into rates as ``target_inputs`` does."""
        states = self.states if rows is None else self.states[rows]
        here = self._last if rows is None else self._last[rows]  # the progress at the current states
        ahead = self.pose_at(_finite(here) + lookahead)
        dx, dy = ahead[:, 0] - states[:, 0], ahead[:, 1] - states[:, 1]
        c, s = np.cos(states[:, 2]), np.sin(states[:, 2])
        lateral = -s * dx + c * dy
        distance2 = np.maximum(dx * dx + dy * dy, 1e-6)
        wheelbase = float(self._model.a + self._model.b)
        steer = np.arctan(wheelbase * 2.0 * lateral / distance2)
        targets = _finite(np.column_stack([steer, np.full(len(states), speed)])).astype(np.float32)
        return self._to_action_space(targets if self.action_form != "rates" else self.target_inputs(targets, rows))

    def _reset_envs(self, mask, poses=None):
        """Restarts the selected cars: at rest on the centre line (see
        _draw_poses) or at the rows of poses, their races from the start."""
        if not mask.any():
            return
        if not self._started:  # every car gets the track (the pool keeps it)
            self.pool.sample_map_from_collection(self._singles[0], 1, mask)
        starts = np.zeros((self.num_envs, 3), np.float32)
        starts[mask] = self._draw_poses(mask) if poses is None else poses[mask]
        self._race.restart(mask, starts)
        self.pool.set_state(self.states, mask)
        self.pool.get_state(self.states)
        self._needs_reset[mask] = False
        if self._rendering:
            self._trail[:, mask] = np.nan

    def _info_layout(self):
        f32 = np.float32
        return {"collided": (bool, ()), "progress": (f32, ()), "laps": (np.int64, ()), "lap_time": (f32, ()),
                "pose": (f32, (3,)), "speed": (f32, ()), "runaway": (bool, ())}

    # ---- the F1TENTH gym's observation ------------------------------------------

    def _gym_space(self):
        """The Dict space of one car's observation with the gym's keys."""
        def box(low, high, shape=()):
            return spaces.Box(np.float32(low), np.float32(high), shape, np.float32)

        low, high = self._maps_extent()
        speed = max(abs(float(self._model.v_min)), abs(float(self._model.v_max)))
        return spaces.Dict({
            "scans": box(0, self._scan_high(), (self.beams,)),
            "poses_x": box(low[0], high[0]), "poses_y": box(low[1], high[1]), "poses_theta": box(-np.pi, np.pi),
            "linear_vels_x": box(-speed, speed), "linear_vels_y": box(-speed, speed),
            "ang_vels_z": box(-self.max_yaw_rate, self.max_yaw_rate),
            "collisions": box(0, 1), "lap_times": box(0, np.inf), "lap_counts": box(0, np.inf)})


class RacingEnv(SingleEnv, Env):
    """One car of the racing task (``RacingVectorEnv`` with N = 1)."""

    vector_class = RacingVectorEnv

    def pure_pursuit(self, speed=2.0, lookahead=1.0):
        """The action, in this environment's action form, with which the car
        follows the centre line at ``speed`` m/s (see
        ``RacingVectorEnv.pure_pursuit``)."""
        return self.vec.pure_pursuit(speed, lookahead)[0]


def _registered_env(**kwargs):
    """gymnasium.make's entry point for sorvat/Racing-v0 (see SingleEnv._registered)."""
    return RacingEnv._registered(**kwargs)
