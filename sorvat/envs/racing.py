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

import numpy as np
from gymnasium import Env, spaces
from gymnasium.vector import AutoresetMode, VectorEnv
from gymnasium.vector.utils import batch_space

from .. import _native_host
# (the presets and the track geometry are named here too, where earlier versions kept them)
from ..cars import (FOOTPRINT_PRESETS, PRESET_INTEGRATORS, V_SWITCH, VEHICLE_PRESETS,  # noqa: F401
                    as_module_object, default_substeps, preset_footprint, preset_vehicle, tyre_rate)
from ..tracks import Track, centre_line_from_skeleton, centre_line_of, load_waypoints, resolve_centre_line  # noqa: F401
from .base import (INTEGRATORS, _BOOL, _FLOAT32, _INT64, _SAME_STEP, BatchVectorEnv, SingleEnv, _as_map_list,
                   _check_finite, _check_options, _finite, _picture_read_at_default_scale, rows_of)

__all__ = ["RacingEnv", "RacingVectorEnv", "centre_line_of", "centre_line_from_skeleton", "load_waypoints",
           "preset_vehicle", "preset_footprint", "default_substeps", "tyre_rate", "VEHICLE_PRESETS",
           "FOOTPRINT_PRESETS"]

ACTION_FORMS = ("rates", "f1tenth", "targets")
# The set-ups a racing environment can be asked for at once with preset=: the
# F1TENTH gym's car, controller, observation, lidar and step, and its race of
# two laps. Arguments given explicitly take precedence.
PRESETS = {"f1tenth": dict(vehicle="f1tenth", action_form="f1tenth", observation_form="f1tenth", dt=0.01, beams=1080,
                           fov=4.7, rmax=30.0, finish_laps=2)}
# Each argument's value when neither it nor a preset gives one.
_PLAIN = dict(vehicle="default", action_form="rates", observation_form="flat", dt=0.02, beams=54, fov=1.5 * np.pi,
              rmax=6.0, finish_laps=0)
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
        model = as_module_object(vehicle, _native_host.dynamics.BicycleDynamics)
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
        body = as_module_object(footprint, _native_host.collision.Polygon) or \
            as_module_object(footprint, _native_host.collision.Circle)
        if body is None:
            raise ValueError(f"footprint must be a sorvat.collision.Circle, a Polygon or one of "
                             f"{sorted(FOOTPRINT_PRESETS)}, got {type(footprint).__name__}")
    if isinstance(body, _native_host.collision.Circle):
        drawn = ("circle", float(body.radius))
    else:
        xs, ys = body.__getstate__()[1]
        drawn = ("polygon", list(xs), list(ys))
    return model, body, drawn, v_switch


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
    the preset's, or None), ``integrator`` ("euler" or "rk4": how each step
    of dt / substeps advances the car; by default the preset's, "rk4" for
    the f1tenth car as the gym steps it, else "euler"), ``substeps`` (steps
    of dt / substeps per step; by default ``default_substeps``: none longer
    than the tyres' fastest time constant, or two of them for "rk4"),
    ``max_yaw_rate`` (rad/s; default twice
    the kinematic yaw rate at full speed and steering, plus 5) and
    ``max_slip`` (pi/2 rad): a car beyond them, or with a state that is not
    finite, has run away; its episode ends with the collision penalty and
    ``info["runaway"]``. ``action_form`` ("rates": steering rate and
    acceleration; "f1tenth": steering angle and speed targets through the
    F1TENTH gym's controller, see the racing guide; "targets": the same
    targets reached at once, see ``target_inputs``), ``observation_form``
    ("flat", or "f1tenth": a Dict with the gym's keys), ``cars_per_race``
    (1: every k consecutive cars share the track, seeing and hitting each
    other; k must divide num_envs), ``start_gap`` (1 m between the cars of a
    race at the start), ``finish_laps`` (0: none; after so many laps a car's
    episode terminates), ``preset`` (None, or "f1tenth": the F1TENTH gym's
    car, controller, Dict observation, lidar of 1080 beams over 4.7 rad to
    30 m, dt 0.01 and race of two laps, see ``PRESETS``; arguments given
    explicitly take precedence; the Dict's values are then float64 arrays,
    as the gym's, in every class built on this one). ``range_noise``,
    ``beam_dropout``, ``autoreset_mode``, ``render_mode``,
    ``normalize_actions``, ``max_episode_steps`` as for the navigation task.
    """

    default_max_steps = None  # from the track and the car: see __init__

    def __init__(self, num_envs=1, *, maps=None, centre_line=None, beams=None, fov=None, rmax=None, dt=None,
                 max_steps=None, clearance=0.25, progress_reward=1.0, collision_penalty=10.0, range_noise=0.0,
                 beam_dropout=0.0, autoreset_mode=AutoresetMode.NEXT_STEP, render_mode=None, substeps=None,
                 max_yaw_rate=None, max_slip=np.pi / 2, action_form=None, cars_per_race=1, start_gap=1.0,
                 normalize_actions=False, max_episode_steps=None, truncates=True, vehicle=None,
                 footprint=None, v_switch=None, observation_form=None, integrator=None, preset=None,
                 finish_laps=None):
        if preset is not None and not (isinstance(preset, str) and preset in PRESETS):
            raise ValueError(f"preset must be None or one of {sorted(PRESETS)}, got {preset!r}")
        self.preset = preset
        given = dict(vehicle=vehicle, action_form=action_form, observation_form=observation_form, dt=dt, beams=beams,
                     fov=fov, rmax=rmax, finish_laps=finish_laps)
        chosen = {name: value if value is not None else PRESETS.get(preset, {}).get(name, _PLAIN[name])
                  for name, value in given.items()}
        vehicle, action_form, observation_form = chosen["vehicle"], chosen["action_form"], chosen["observation_form"]
        dt, beams, fov, rmax, finish_laps = (chosen[k] for k in ("dt", "beams", "fov", "rmax", "finish_laps"))
        if isinstance(finish_laps, bool) or not isinstance(finish_laps, (int, np.integer)) or finish_laps < 0:
            raise ValueError(f"finish_laps must be a whole number of 0 or more (0: no finish), got {finish_laps!r}")
        self.finish_laps = int(finish_laps)
        _check_options(progress_reward=(progress_reward, None), collision_penalty=(collision_penalty, None),
                       start_gap=(start_gap, "non_negative"))
        if action_form not in ACTION_FORMS:
            raise ValueError(f"action_form must be one of {', '.join(map(repr, ACTION_FORMS))}, got {action_form!r}")
        if observation_form not in ("flat", "f1tenth"):
            raise ValueError(f"observation_form must be 'flat' or 'f1tenth', got {observation_form!r}")
        self.observation_form = observation_form
        self._model, self._body, self.footprint, self.v_switch = _car(vehicle, footprint, v_switch)
        if integrator is None:  # the preset's (a car given as an object: Euler's)
            integrator = PRESET_INTEGRATORS.get(vehicle, "euler") if isinstance(vehicle, str) else "euler"
        if substeps is None and isinstance(dt, (int, float, np.integer, np.floating)) and np.isfinite(dt) and dt > 0 \
                and integrator in INTEGRATORS:
            substeps = default_substeps(self._model, dt, integrator)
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
        line = resolve_centre_line(maps[0], centre_line)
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
                         max_episode_steps=max_episode_steps, truncates=truncates, integrator=integrator)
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
        self.track = Track(self.maps[0], line)
        self.centre_line, self.lap_length = self.track.line, self.track.lap_length
        n = self.num_envs
        self._last = np.zeros(n)  # progress at the previous step
        self._travelled = np.zeros(n)  # progress since the start, along the line (m)
        self._time = np.zeros(n)  # simulated time since the start (s)
        self._lap_start = np.zeros(n)  # when the current lap began (s)
        self._laps = np.zeros(n, np.int64)
        self._lap_time = np.zeros(n, np.float32)
        self._finished = np.zeros(n)  # when the second lap ended (s): the gym observation's clock stops
        self._steer_queue = np.zeros((n, STEER_DELAY), np.float32)  # the f1tenth form's steering targets, newest first
        self._steer_count = np.zeros(n, np.int64)  # targets queued since the reset
        self._noisy_scans = np.zeros(n, np.uint64)  # each car's place in its scan-noise stream
        self._gym = observation_form == "f1tenth"
        self._gym_float64 = self._gym and preset == "f1tenth"
        if self._gym:
            self.single_observation_space = self._gym_space()
            self.observation_space = batch_space(self.single_observation_space, n)
        gym_space = self._gym_space(np.float32)
        d = self._model
        car = [d.delta_min, d.delta_max, d.delta_dot_min, d.delta_dot_max, d.v_min, d.v_max, d.acc_min, d.acc_max,
               self.v_switch or 0.0]
        # the most progress a step can make: three times the top speed's travel, at least 1 m; a larger
        # jump of the nearest point means another part of the line (one that crosses itself)
        top = max(abs(float(d.v_min)), abs(float(d.v_max)))
        rules = {"lap": self.lap_length, "dt": float(self.dt), "reach": max(1.0, 3.0 * top * float(self.dt)),
                 "progress_reward": self.progress_reward,
                 "collision_penalty": self.collision_penalty, "runaway_low": (self._state_low - self._slack).tolist(),
                 "runaway_high": (self._state_high + self._slack).tolist(), "car": [float(v) for v in car],
                 "form": ACTION_FORMS.index(self.action_form), "normalized": self.normalize_actions,
                 "action_low": self._act_low.tolist(), "action_half_span": self._act_span.tolist(),
                 "range_noise": self.range_noise,
                 "beam_dropout": self.beam_dropout, "fov": float(self.fov), "rmax": float(self.rmax),
                 "sub_dt": float(self._sub_dt), "substeps": self.substeps, "integrator": self.integrator,
                 "limit": self._limit, "finish_laps": self.finish_laps, "beams": self.beams,
                 "per_race": self.cars_per_race, "start_gap": self.start_gap}
        # every step, restart and observation of the cars goes through the library's racing task, on these arrays
        self._race = _native_host._Race(
            self.track.searcher, self.pool, self.states, self.hits, self.scan, self._last, self._time, self._travelled,
            self._lap_start, self._laps, self._lap_time, self._finished, self._steps, self._needs_reset, self._steer_queue,
            self._steer_count, self._noisy_scans, self._stream, self._obs_low, self._obs_high,
            np.array([gym_space[k].low for k in _GYM_COLUMNS], np.float32),
            np.array([gym_space[k].high for k in _GYM_COLUMNS], np.float32), rules)
        columns = self.beams if self._gym else self._obs_low.shape[0]
        self._obs_shape, self._gym_shape = (n, columns), (len(_GYM_COLUMNS), n)
        self._numbers_shape, self._flags_shape, self._pose_shape = (4, n), (5, n), (n, 3)

    def step(self, actions):
        """One step of every car: the action form, the pool's step and senses,
        the race and the observations in one call into the module."""
        a = self._checked(actions, self._batch_shape, "actions")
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

    def _step_one(self, action):
        """The single environment's step: the native step of its one car (no
        autoreset), its results as Python numbers (the reward a float32
        value) and its observation's row."""
        a = self._checked(action, self._action_shape, "action")[None]
        obs = np.empty(self._obs_shape, _FLOAT32)
        gym = np.empty(self._gym_shape, _FLOAT32) if self._gym else None
        pose = np.empty(self._pose_shape, _FLOAT32)
        done = self._race.step_one(a, obs, gym, pose)
        if done is None:
            _check_finite(a, "action")
        if self._rendering:
            self._drawn()
        reward, progress, lap_time, speed, terminated, truncated, collided, runaway, laps = done
        info = {"collided": collided, "progress": progress, "laps": laps, "lap_time": lap_time, "pose": pose[0],
                "speed": speed, "runaway": runaway}
        return rows_of(self._handed_out(obs, gym), 0), reward, terminated, truncated, info

    def _handed_out(self, obs, gym):
        """The observation as handed out: the flat rows, or the gym's Dict of
        the scans and the rows of its columns."""
        if gym is None:
            return obs
        if self._gym_float64:  # the gym's own dtype
            obs, gym = obs.astype(np.float64), gym.astype(np.float64)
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

    def _observe(self):
        # (reset's observation: every car scanned and observed)
        obs = np.empty(self._obs_shape, _FLOAT32)
        gym = np.empty(self._gym_shape, _FLOAT32) if self._gym else None
        self.pool.get_range(self.scan, self.beams, self.fov, self.rmax)
        self._race.observe(None, obs, gym)
        if self._rendering:
            self._drawn()
        return self._handed_out(obs, gym)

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

    def pose_at(self, s):
        """Poses (x, y, heading) on the centre line at arc lengths s (m), facing
        along it: shape (len(s), 3) for a 1-D s, (3,) for a number."""
        return self.track.pose_at(s)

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
        """Restarts the selected cars at rest, their races from the start: at
        the rows of poses, or on the centre line facing along it, at places
        drawn from the environment's stream. The cars of a race that start
        together line up behind each other, start_gap apart; a car that
        restarts alone is placed start_gap or more from the others of its
        race."""
        if not mask.any():
            return
        if not self._started:  # every car gets the track (the pool keeps it)
            self.pool.sample_map_from_collection(self._singles[0], 1, mask)
        self._race.restart(mask, None if poses is None else np.ascontiguousarray(poses, np.float32))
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

    def _gym_space(self, dtype=None):
        """The Dict space of one car's observation with the gym's keys: of
        float64 values with the gym's whole set-up (``preset="f1tenth"``, as
        the gym hands them out), else float32. The bounds are float32 values
        either way, those the task holds its observations within."""
        dtype = dtype or (np.float64 if self._gym_float64 else np.float32)

        def box(low, high, shape=()):
            return spaces.Box(np.float32(low).astype(dtype), np.float32(high).astype(dtype), shape, dtype)

        low, high = self._maps_extent()
        speed = max(abs(float(self._model.v_min)), abs(float(self._model.v_max)))
        return spaces.Dict({
            "scans": box(0, self._scan_high(), (self.beams,)),
            "poses_x": box(low[0], high[0]), "poses_y": box(low[1], high[1]), "poses_theta": box(-np.pi, np.pi),
            "linear_vels_x": box(-speed, speed), "linear_vels_y": box(-speed, speed),
            "ang_vels_z": box(-self.max_yaw_rate, self.max_yaw_rate),
            "collisions": box(0, 1), "lap_times": box(0, np.inf), "lap_counts": box(0, np.inf)})


class RacingEnv(SingleEnv, Env):
    """One car of the racing task (``RacingVectorEnv`` with N = 1).

    With ``preset="f1tenth"`` it also takes the F1TENTH gym's conventions, so
    that the gym's scripts run with their make line changed: actions of
    shape (1, 2) (or (2,)), reset poses of shape (1, 3) (or (3,)), and the
    Dict observation's values as float64 arrays with a leading agent axis
    (``obs["poses_x"][0]``, ``obs["scans"][0]``)."""

    vector_class = RacingVectorEnv

    def __init__(self, render_mode=None, **kwargs):
        super().__init__(render_mode=render_mode, **kwargs)
        self._gym_shapes = self.vec.preset == "f1tenth"
        if self._gym_shapes:
            self.observation_space = spaces.Dict({
                key: spaces.Box(space.low.astype(np.float64)[None], space.high.astype(np.float64)[None],
                                dtype=np.float64)
                for key, space in self.vec.single_observation_space.items()})
            act = self.vec.single_action_space
            self.action_space = spaces.Box(act.low[None], act.high[None], dtype=np.float32)
            self.step = self._step_as_the_gym

    def _as_the_gym(self, obs):
        return {key: np.asarray(value, np.float64)[None] for key, value in obs.items()}

    def _step_as_the_gym(self, action):
        a = np.asarray(action)
        obs, reward, terminated, truncated, info = self.vec._step_one(a.reshape(2) if a.shape == (1, 2) else a)
        return self._as_the_gym(obs), reward, terminated, truncated, info

    def reset(self, *, seed=None, options=None):
        if self._gym_shapes and options and options.get("poses") is not None:
            poses = np.asarray(options["poses"])
            if poses.shape == (1, 3):
                options = dict(options, poses=poses[0])
        obs, info = super().reset(seed=seed, options=options)
        return (self._as_the_gym(obs) if self._gym_shapes else obs), info

    def pure_pursuit(self, speed=2.0, lookahead=1.0):
        """The action, in this environment's action form, with which the car
        follows the centre line at ``speed`` m/s (see
        ``RacingVectorEnv.pure_pursuit``)."""
        return self.vec.pure_pursuit(speed, lookahead)[0]


def _registered_env(**kwargs):
    """gymnasium.make's entry point for sorvat/Racing-v0 (see SingleEnv._registered)."""
    return RacingEnv._registered(**kwargs)
