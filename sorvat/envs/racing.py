"""Racing: dynamic single-track cars lap a closed track.

``RacingVectorEnv`` is the vector environment over one pool of N cars;
``RacingEnv`` the single one (``gymnasium.make("sorvat.envs:sorvat/Racing-v0")``).

The track's centre line is derived from the map: seen from the centre of
the free cells, every direction crosses the track once, and the middle of
that free stretch is a centre-line point (``centre_line`` can be given
instead, as an (M, 2) array of points in driving order, for tracks that are
not star-shaped around their centre). Progress is the arc length along that
line, counted in the direction of its points.

Observation (float32): the laser scan, then the car's speed (m/s), steering
angle (rad), yaw rate (rad/s) and slip angle (rad). Action (float32):
(steering rate, acceleration) within the model's limits; actions outside the
box are clamped by the model, wrong shapes and non-finite values raise
``ValueError``. Reward: ``progress_reward`` per metre of progress along the
centre line (negative when driving backwards), ``-collision_penalty`` on
collision. Terminated on collision; truncated after ``max_steps`` steps.
Cars start at rest on the centre line, at random places, facing along it.
"""

import math

import numpy as np
from gymnasium import Env, spaces
from gymnasium.vector import AutoresetMode, VectorEnv

from .base import BatchVectorEnv, SingleEnv, _check_options

__all__ = ["RacingEnv", "RacingVectorEnv", "centre_line_of"]

CAR_XS = [0.25, -0.15, -0.15, 0.25]  # a 0.4 m x 0.24 m body around the centre of gravity
CAR_YS = [0.12, 0.12, -0.12, -0.12]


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


class RacingVectorEnv(BatchVectorEnv, VectorEnv):
    """N cars in one pool; see the module docstring for the task.

    Keyword arguments: ``maps`` (a ``Map`` of a closed track, or its world
    name or map file path, or None for the shipped track), ``centre_line`` (None: derived from the map), ``beams``
    (54), ``fov`` (3/2 pi), ``rmax`` (6 m), ``dt`` (0.02 s), ``max_steps``
    (1500), ``clearance`` (0.25 m; places nearer the walls are not used as
    starts), ``progress_reward`` (1.0), ``collision_penalty`` (10),
    ``substeps`` (2: explicit Euler steps of dt / 2 per step, which keeps the
    car stable over its whole speed range at dt 0.02; one is not),
    ``max_yaw_rate`` (rad/s; default twice the kinematic yaw rate at full speed
    and steering, plus 5) and ``max_slip`` (pi/2 rad): a car beyond them, or
    with a state that is not finite, has run away; its episode ends with the
    collision penalty and ``info["runaway"]``. ``range_noise``,
    ``beam_dropout``, ``autoreset_mode``, ``render_mode`` as for the
    navigation task.
    """

    def __init__(self, num_envs=1, *, maps=None, centre_line=None, beams=54, fov=1.5 * np.pi, rmax=6.0, dt=0.02,
                 max_steps=1500, clearance=0.25, progress_reward=1.0, collision_penalty=10.0, range_noise=0.0,
                 beam_dropout=0.0, autoreset_mode=AutoresetMode.NEXT_STEP, render_mode=None, substeps=2,
                 max_yaw_rate=None, max_slip=np.pi / 2):
        _check_options(progress_reward=(progress_reward, None), collision_penalty=(collision_penalty, None))
        self.progress_reward = float(progress_reward)
        self._max_yaw_rate, self.max_slip = max_yaw_rate, float(max_slip)
        self.collision_penalty = float(collision_penalty)
        self._given_line = centre_line
        super().__init__(num_envs, maps=maps, default_world="track", beams=beams, fov=fov, rmax=rmax, dt=dt,
                         max_steps=max_steps, clearance=clearance, range_noise=range_noise,
                         beam_dropout=beam_dropout, autoreset_mode=autoreset_mode, render_mode=render_mode,
                         substeps=substeps)
        if len(self.maps) != 1:
            raise ValueError("the racing task takes one track map")
        line = centre_line_of(self.maps[0]) if centre_line is None else np.asarray(centre_line, np.float32)
        if line.ndim != 2 or line.shape[1] != 2 or len(line) < 3:
            raise ValueError("centre_line must be an (M, 2) array of at least 3 points")
        self.centre_line = line
        seg = np.roll(line, -1, axis=0) - line
        self._seg, self._seg_len = seg, np.hypot(seg[:, 0], seg[:, 1])
        self._arc = np.concatenate([[0], np.cumsum(self._seg_len)[:-1]]).astype(np.float64)
        self.lap_length = float(self._seg_len.sum())
        self._last = np.zeros(self.num_envs)  # progress at the previous step

    # ---- centre line ---------------------------------------------------------

    def _progress(self, xy):
        """Arc length (m) of the nearest centre-line point to each position."""
        d = xy[:, None, :] - self.centre_line[None, :, :]
        t = np.clip((d * self._seg[None]).sum(axis=2) / np.maximum(self._seg_len ** 2, 1e-12)[None], 0, 1)
        gap = d - t[..., None] * self._seg[None]
        k = np.argmin((gap ** 2).sum(axis=2), axis=1)
        return self._arc[k] + t[np.arange(len(k)), k] * self._seg_len[k]

    # ---- task hooks ----------------------------------------------------------

    def _make_pool(self, module):
        dyn = module.dynamics.BicycleDynamics()
        body = module.collision.Polygon()
        body.set_polygon(CAR_XS, CAR_YS)
        self._model = dyn
        self.footprint = ("polygon", CAR_XS, CAR_YS)
        return module.BicycleDynPolyBatchSim(self.num_envs, dyn, body)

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
        self._bounds_one = self._state_low.tolist(), self._state_high.tolist()
        low = np.concatenate([np.zeros(self.beams), self._state_low]).astype(np.float32)
        high = np.concatenate([np.full(self.beams, self._scan_high()), self._state_high]).astype(np.float32)
        act_low = np.array([d.delta_dot_min, d.acc_min], np.float32)
        act_high = np.array([d.delta_dot_max, d.acc_max], np.float32)
        return spaces.Box(low, high, dtype=np.float32), spaces.Box(act_low, act_high, dtype=np.float32)

    def _state_dim(self):
        return 7

    def _draw_poses(self, mask):
        """Places on the centre line, facing along it."""
        n = int(mask.sum())
        s = self._rng.uniform(0, self.lap_length, n)
        k = np.searchsorted(self._arc, s, side="right") - 1
        t = (s - self._arc[k]) / self._seg_len[k]
        xy = self.centre_line[k] + t[:, None] * self._seg[k]
        heading = np.arctan2(self._seg[k, 1], self._seg[k, 0])
        return np.column_stack([xy, heading]).astype(np.float32)

    def _reset_task(self, mask, starts):
        states = np.zeros((self.num_envs, 7), np.float32)
        states[mask, :3] = starts
        self._last[mask] = self._progress(starts[:, :2])
        self._last_one = self._last[0]  # for the single environment's step
        return states

    def _after_step(self, actions, states, hits):
        now = self._progress(states[:, :2])
        delta = now - self._last
        half = self.lap_length / 2
        delta = (delta + half) % self.lap_length - half  # across the start line, either way
        self._last = now
        reward = (self.progress_reward * np.nan_to_num(delta) - self.collision_penalty * hits).astype(np.float32)
        return reward, hits.copy(), {"collided": hits.copy(), "progress": delta.astype(np.float32)}

    def _task_obs(self, states):
        return states[:, [3, 4, 5, 6]].astype(np.float32)

    def _after_step_one(self, action, state, hit):
        now = self._progress(self.states[:, :2])[0]
        half = self.lap_length / 2
        delta = (now - self._last_one + half) % self.lap_length - half
        self._last_one = now
        delta = float(np.float32(delta)) if math.isfinite(delta) else 0.0
        reward = self.progress_reward * delta - self.collision_penalty * hit
        columns = [min(max(x, lo), hi) for x, lo, hi in zip(state[3:], *self._bounds_one)]
        return reward, hit, {"collided": hit, "progress": delta}, columns

    def _runaway_one(self, state):
        return not all(lo - s <= x <= hi + s for x, lo, hi, s in
                       zip(state[3:], self._bounds_one[0], self._bounds_one[1], (1e-3, 1e-3, 0, 0)))

    def _runaway(self, states):
        """Not finite, or speed, steering, yaw rate or slip beyond their bounds
        (speed and steering with a little slack for rounding)."""
        x = states[:, [3, 4, 5, 6]]
        slack = np.array([1e-3, 1e-3, 0, 0], np.float32)
        inside = (x >= self._state_low - slack) & (x <= self._state_high + slack)
        return ~inside.all(axis=1)


class RacingEnv(SingleEnv, Env):
    """One car of the racing task (``RacingVectorEnv`` with N = 1)."""

    vector_class = RacingVectorEnv
