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

import math

import numpy as np
from gymnasium import Env, spaces
from gymnasium.vector import AutoresetMode, VectorEnv

from .base import BatchVectorEnv, SingleEnv, _check_options, _finite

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
    ``DISABLED``), ``render_mode`` (None or "rgb_array"), ``substeps``
    (explicit Euler steps of dt / substeps per step, 1),
    ``normalize_actions`` (False; True: the action space is [-1, 1] in every
    component, mapped linearly onto the robot's limits) and
    ``max_episode_steps`` (Gymnasium's name for the episode limit, which
    ``gymnasium.make_vec`` passes: the limit when ``max_steps`` is not given;
    ``spec.max_episode_steps`` reports the limit in use). With
    ``gymnasium.make``, Gymnasium's ``TimeLimit`` wrapper ends the episodes
    (after 400 steps or make's ``max_episode_steps``) unless ``max_steps`` is
    given. The environments run on the CPU module (their arrays are numpy
    arrays).
    """

    def __init__(self, num_envs=1, *, maps=None, beams=64, fov=1.5 * np.pi, rmax=5.0, dt=0.1, max_steps=None,
                 goal_radius=0.3, min_goal_distance=1.5, clearance=0.35, robot_radius=0.2,
                 progress_reward=1.0, goal_reward=10.0, collision_penalty=10.0, range_noise=0.0,
                 beam_dropout=0.0, autoreset_mode=AutoresetMode.NEXT_STEP, render_mode=None, substeps=1,
                 normalize_actions=False, max_episode_steps=None, truncates=True):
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
                         truncates=truncates)
        self.goal = np.zeros((self.num_envs, 2), np.float32)
        self.velocity = np.zeros((self.num_envs, 2), np.float32)
        self._prev_distance = np.zeros(self.num_envs, np.float32)

    # ---- task hooks ----------------------------------------------------------

    def _make_pool(self, module):
        dyn = module.dynamics.DiffDrive()
        col = module.collision.Circle()
        col.radius = self.robot_radius
        self._limits = np.array([[dyn.vmin, dyn.wmin], [dyn.vmax, dyn.wmax]], np.float32)
        self._limits_one = self._limits.ravel().tolist()  # v_low, w_low, v_high, w_high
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

    def _reset_task(self, mask, starts):
        goals = self._draw_poses(mask)[:, :2]
        for _ in range(20):  # redraw goals too close to their start (vectorised over those)
            near = np.hypot(*(goals - starts[:, :2]).T) < self.min_goal_distance
            if not near.any():
                break
            idx = np.flatnonzero(mask)[near]
            sub = np.zeros(self.num_envs, bool)
            sub[idx] = True
            goals[near] = self._draw_poses(sub)[:, :2]
        self.goal[mask] = goals
        self.velocity[mask] = 0
        states = np.zeros((self.num_envs, 3), np.float32)
        states[mask] = starts
        self._prev_distance[mask] = np.hypot(*(goals - starts[:, :2]).T)
        # the single environment's step keeps its goal and distance as Python floats
        self._one = [*self.goal[0].tolist(), self._prev_distance[0].item()]
        return states

    def _after_step(self, actions, states, hits):
        self.velocity = np.clip(actions, self._limits[0], self._limits[1])
        distance = np.hypot(self.goal[:, 0] - states[:, 0], self.goal[:, 1] - states[:, 1]).astype(np.float32)
        reached = (distance < self.goal_radius) & ~hits
        progress = _finite(self._prev_distance - distance)
        reward = (self.progress_reward * progress + self.goal_reward * reached
                  - self.collision_penalty * hits).astype(np.float32)
        self._prev_distance = distance
        return reward, reached | hits, {"reached": reached, "collided": hits}

    def _info_layout(self):
        return {"reached": (bool, ()), "collided": (bool, ()), "runaway": (bool, ())}

    def _task_obs(self, states):
        d = self.goal - states[:, :2]
        bearing = np.arctan2(d[:, 1], d[:, 0]) - states[:, 2]
        distance = np.hypot(d[:, 0], d[:, 1])
        return np.column_stack([distance, np.cos(bearing), np.sin(bearing), self.velocity]).astype(np.float32)

    def _after_step_one(self, action, state, hit):
        v, w = action
        v_low, w_low, v_high, w_high = self._limits_one
        v = v_low if v < v_low else v_high if v > v_high else v  # the model's clamping
        w = w_low if w < w_low else w_high if w > w_high else w
        gx, gy, previous = self._one
        dx, dy = gx - state[0], gy - state[1]
        distance = math.hypot(dx, dy)
        reached = distance < self.goal_radius and not hit
        self._one[2] = distance
        reward = (self.progress_reward * (previous - distance) + self.goal_reward * reached
                  - self.collision_penalty * hit)
        bearing = math.atan2(dy, dx) - state[2]
        reach = self._reach
        columns = (distance if distance < reach else reach), math.cos(bearing), math.sin(bearing), v, w
        return reward, reached or hit, {"reached": reached, "collided": hit}, columns

    def _render_marks(self):
        return {"goals": self.goal}


class NavigationEnv(SingleEnv, Env):
    """One robot of the navigation task (``NavigationVectorEnv`` with N = 1)."""

    vector_class = NavigationVectorEnv


def _registered_env(**kwargs):
    """gymnasium.make's entry point for sorvat/Navigation-v0 (see SingleEnv._registered)."""
    return NavigationEnv._registered(**kwargs)
