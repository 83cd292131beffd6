"""Navigation: differential-drive robots reach random goals in a floor plan.

``NavigationVectorEnv`` is a Gymnasium vector environment over one pool of N
simulators; ``NavigationEnv`` is the single environment (N = 1) that
``gymnasium.make("sorvat.envs:sorvat/Navigation-v0")`` builds.

Observation (float32): the laser scan (``beams`` ranges in metres, over
``fov`` radians centred on the heading, up to ``rmax``; a hit in the last
cell may read up to a cell's diagonal more), then the goal as
seen from the robot (distance in metres, cosine and sine of its bearing),
then the robot's velocity (the linear and angular velocity commanded by the
last action after the model's clamping). Action (float32): (v, omega) within
the model's limits; actions outside the box are clamped by the model, not
refused, while actions of the wrong shape or with non-finite values raise
``ValueError``. Reward: ``progress_reward`` per metre of progress toward the
goal, ``goal_reward`` on arrival, ``-collision_penalty`` on collision.
Terminated on arrival (closer than ``goal_radius``) or collision; truncated
after ``max_steps`` steps. Starts and goals are drawn on free cells at least
``clearance`` from obstacles, goals at least ``min_goal_distance`` from the
start; a map is drawn per episode when several are given.
"""

import numpy as np
from gymnasium import Env, spaces
from gymnasium.vector import AutoresetMode, VectorEnv

from .base import _SAME_STEP, BatchVectorEnv, SingleEnv, _check_finite, _check_options

__all__ = ["NavigationEnv", "NavigationVectorEnv"]


class NavigationVectorEnv(BatchVectorEnv, VectorEnv):
    """N robots in one pool; see the module docstring for the task.

    Keyword arguments: ``maps`` (a ``Map``, a ``MapCollection``, a shipped
    world's name, a ROS map YAML or map picture path, a list mixing these, or
    None for the shipped floor plan; maps get ``update_dist(max(2 m,
    clearance))`` if their field is empty), ``beams`` (64), ``fov`` (3/2 pi),
    ``rmax`` (5 m), ``dt`` (0.1 s), ``max_steps`` (400; see below), ``goal_radius``
    (0.3 m), ``min_goal_distance`` (1.5 m), ``clearance`` (0.35 m),
    ``robot_radius`` (0.2 m), ``progress_reward`` (1.0), ``goal_reward`` (10),
    ``collision_penalty`` (10), ``range_noise`` (standard deviation in metres,
    0), ``beam_dropout`` (probability that a beam reads ``rmax``, 0),
    ``autoreset_mode`` (``AutoresetMode.NEXT_STEP``, ``SAME_STEP`` or
    ``DISABLED``), ``render_mode`` (None, "rgb_array" or "human": a window,
    with pygame), ``substeps``
    (steps of dt / substeps per step, 1), ``integrator`` ("euler", the
    default, or "rk4": how each of those steps advances the robots),
    ``normalize_actions`` (False; True: the action space is [-1, 1] in every
    component, mapped linearly onto the robot's limits) and
    ``max_episode_steps`` (Gymnasium's name for the episode limit, which
    ``gymnasium.make_vec`` passes: the limit when ``max_steps`` is not given;
    ``spec.max_episode_steps`` reports the limit in use). With
    ``gymnasium.make``, Gymnasium's ``TimeLimit`` wrapper ends the episodes
    (after 400 steps or make's ``max_episode_steps``) unless ``max_steps`` is
    given. The environments run on the CPU module (their arrays are numpy
    arrays).

    Each step is one call into the module, for one robot as for many: the
    simulators' step and senses, then each robot's reward, episode end and
    observation (float32, the same bits on every machine) and the
    restarts autoreset makes; the single environment takes the same call,
    so that it and a vector environment of one give the same numbers. Maps,
    start poses and goals are drawn from a counter-based random stream of
    the environment's (seeded by ``reset(seed=...)``, carried by copies);
    scan noise and dropout from a counter-based stream of each robot's
    (the same numbers for any thread count, vector target or N).
    """

    def __init__(self, num_envs=1, *, maps=None, beams=64, fov=1.5 * np.pi, rmax=5.0, dt=0.1, max_steps=None,
                 goal_radius=0.3, min_goal_distance=1.5, clearance=0.35, robot_radius=0.2,
                 progress_reward=1.0, goal_reward=10.0, collision_penalty=10.0, range_noise=0.0,
                 beam_dropout=0.0, autoreset_mode=AutoresetMode.NEXT_STEP, render_mode=None, substeps=1,
                 normalize_actions=False, max_episode_steps=None, truncates=True, integrator="euler"):
        _check_options(goal_radius=(goal_radius, "positive"), min_goal_distance=(min_goal_distance, "non_negative"),
                       robot_radius=(robot_radius, "positive"), progress_reward=(progress_reward, None),
                       goal_reward=(goal_reward, None), collision_penalty=(collision_penalty, None))
        self.goal_radius = float(goal_radius)
        self.min_goal_distance = float(min_goal_distance)
        self.robot_radius = float(robot_radius)
        self.progress_reward = float(progress_reward)
        self.goal_reward = float(goal_reward)
        self.collision_penalty = float(collision_penalty)
        super().__init__(num_envs, maps=maps, default_world="floor_plan", beams=beams, fov=fov, rmax=rmax,
                         dt=dt, max_steps=max_steps, clearance=clearance, range_noise=range_noise,
                         beam_dropout=beam_dropout, autoreset_mode=autoreset_mode, render_mode=render_mode,
                         substeps=substeps, normalize_actions=normalize_actions, max_episode_steps=max_episode_steps,
                         truncates=truncates, integrator=integrator)
        self.goal = np.zeros((self.num_envs, 2), np.float32)
        self.velocity = np.zeros((self.num_envs, 2), np.float32)
        self._prev_distance = np.zeros(self.num_envs, np.float32)
        self._noisy_scans = np.zeros(self.num_envs, np.uint64)  # each robot's place in its scan-noise stream
        rules = {"beams": self.beams, "fov": float(self.fov), "rmax": float(self.rmax), "sub_dt": float(self._sub_dt),
                 "substeps": self.substeps, "integrator": self.integrator, "goal_radius": self.goal_radius,
                 "min_goal_distance": self.min_goal_distance, "progress_reward": self.progress_reward,
                 "goal_reward": self.goal_reward, "collision_penalty": self.collision_penalty, "limit": self._limit,
                 "normalized": self.normalize_actions, "action_low": self._act_low.tolist(),
                 "action_half_span": self._act_span.tolist(), "range_noise": self.range_noise,
                 "beam_dropout": self.beam_dropout, "scan_high": float(self._obs_high[0])}
        # The task's step, observation and restarts, native, on these arrays
        # (it keeps them: they are changed in place, never replaced)
        self._task = self.module._NavigationTask(
            self.pool, self.states, self.hits, self.scan, self.goal, self.velocity, self._prev_distance,
            self._steps, self._needs_reset, self.map_index, self._noisy_scans, self._stream, self._candidates,
            self._singles, self._obs_low, self._obs_high, self._limits, rules)
        self._columns = self._obs_low.shape[0]
        self._obs_shape, self._flags_shape = (self.num_envs, self._columns), (5, self.num_envs)

    # ---- task hooks ----------------------------------------------------------

    def _make_pool(self, module):
        dyn = module.dynamics.DiffDrive()
        col = module.collision.Circle()
        col.radius = self.robot_radius
        self._limits = np.array([[dyn.vmin, dyn.wmin], [dyn.vmax, dyn.wmax]], np.float32)
        self.footprint = ("circle", self.robot_radius)
        return module.DiffDriveCircleBatchSim(self.num_envs, dyn, col)

    def _spaces(self):
        low = np.concatenate([np.zeros(self.beams, np.float32), [0, -1, -1], self._limits[0]]).astype(np.float32)
        # the goal lies on a map; the robot is at most max_steps moves away from one
        reach = max(np.hypot(m.width(), m.height()) * m.scale() for m in self.maps)
        reach += self.max_steps * float(self.dt) * float(np.abs(self._limits[:, 0]).max())
        self._reach = float(np.float32(reach))
        high = np.concatenate([np.full(self.beams, self._scan_high(), np.float32), [reach, 1, 1],
                               self._limits[1]]).astype(np.float32)
        return spaces.Box(low, high, dtype=np.float32), spaces.Box(self._limits[0], self._limits[1],
                                                                   dtype=np.float32)

    def _state_dim(self):
        return 3

    def _reset_envs(self, mask, poses=None):
        """Restarts the selected robots: a map each, a start pose (drawn, or
        the row of poses), a goal (see the module docstring)."""
        if not mask.any():
            return
        if poses is not None:
            poses = np.ascontiguousarray(poses, np.float32)
        self._task.reset_rows(np.ascontiguousarray(mask), poses, not self._started)
        if self._rendering:
            self._trail[:, mask] = np.nan

    def step(self, actions):
        """One step of every robot: the pool's step and senses, the task and
        the observations in one call into the module."""
        a = self._checked(actions, self._batch_shape, "actions")
        obs = np.empty(self._obs_shape, np.float32)
        reward = np.empty(self.num_envs, np.float32)
        flags = np.empty(self._flags_shape, bool)  # handed out as rows of their own
        ended = self._task.step(a, self._mode, obs, reward, flags)
        if ended < 0:
            _check_finite(a, "actions")
        if self._rendering:
            self._drawn()
        # (indexing makes a row a quarter of what unpacking costs)
        terminated, truncated, reached, collided, runaway = flags[0], flags[1], flags[2], flags[3], flags[4]
        every = self._every
        info = {"reached": reached, "_reached": every, "collided": collided, "_collided": every,
                "runaway": runaway, "_runaway": every}
        if ended and self._mode == _SAME_STEP:
            done = terminated | truncated
            info.update(self._final_infos(obs, {"reached": reached, "collided": collided, "runaway": runaway}, done))
            self._reset_envs(done)
            obs = obs.copy()  # (the finished observations stay as they were)
            self._task.observe(obs, done)
            if self._rendering:
                self._drawn()
        return obs, reward, terminated, truncated, info

    def _step_one(self, action):
        """The single environment's step: the native step of its one robot,
        its results as Python numbers."""
        a = self._checked(action, self._action_shape, "action")[None]
        obs = np.empty(self._obs_shape, np.float32)
        done = self._task.step_one(a, obs)
        if done is None:
            _check_finite(a, "action")
        if self._rendering:
            self._drawn()
        reward, terminated, truncated, reached, collided, runaway = done
        return obs[0], reward, terminated, truncated, {"reached": reached, "collided": collided, "runaway": runaway}

    def _observe(self):
        # (reset's observation: every robot scanned and observed)
        obs = np.empty((self.num_envs, self._columns), np.float32)
        self._task.observe(obs, None)
        if self._rendering:
            self._drawn()
        return obs

    def _info_layout(self):
        return {"reached": (bool, ()), "collided": (bool, ()), "runaway": (bool, ())}

    def _render_marks(self):
        return {"goals": self.goal}


class NavigationEnv(SingleEnv, Env):
    """One robot of the navigation task (``NavigationVectorEnv`` with N = 1)."""

    vector_class = NavigationVectorEnv


def _registered_env(**kwargs):
    """gymnasium.make's entry point for sorvat/Navigation-v0 (see SingleEnv._registered)."""
    return NavigationEnv._registered(**kwargs)
