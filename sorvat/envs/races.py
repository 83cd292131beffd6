"""Head-to-head races for single-agent training: in each of N races, the
learner's car against ``opponents`` cars driven by pure pursuit along the
centre line, all on one track where they see (scans) and hit (collisions)
each other.

``RacingOpponentsVectorEnv(N, opponents=k)`` is a Gymnasium vector
environment of N learners; it runs one ``RacingVectorEnv`` of N·(k + 1) cars
in races of k + 1 (``cars_per_race``), steps the opponents itself and hands
out the learners' rows only. ``gymnasium.make_vec("sorvat/Racing-v0",
num_envs=N, vectorization_mode="vector_entry_point", opponents=k)`` builds it.

When a car's episode ends (a crash, or ``max_steps``), that car restarts at a
free place of its race's track while the others race on; a learner's as its
``autoreset_mode`` says, an opponent's always (with autoreset DISABLED, at
the end of the step that ended it). Opponents drive at
``opponent_speed`` (m/s) looking ``lookahead`` metres ahead. Every other
keyword is ``RacingVectorEnv``'s.
"""

import dataclasses

import numpy as np
from gymnasium.vector import AutoresetMode, VectorEnv
from gymnasium.vector.utils import batch_space

from .base import _FINAL_KEYS, Copyable, _real_array, rows_of
from .racing import RacingVectorEnv

__all__ = ["RacingOpponentsVectorEnv", "make_racing_vector_env"]


class RacingOpponentsVectorEnv(Copyable, VectorEnv):
    """N races of a learner and ``opponents`` pure-pursuit cars; see the module docstring."""

    _spec = None

    def __init__(self, num_envs=1, *, opponents=1, opponent_speed=2.0, lookahead=1.0,
                 autoreset_mode=AutoresetMode.NEXT_STEP, render_mode=None, **kwargs):
        if not isinstance(opponents, (int, np.integer)) or opponents < 1:
            raise ValueError(f"opponents must be a whole number of at least 1, got {opponents!r}")
        if not isinstance(num_envs, (int, np.integer)) or num_envs < 1:
            raise ValueError(f"num_envs must be a whole number of at least 1, got {num_envs!r}")
        k = int(opponents) + 1
        self.race = RacingVectorEnv(int(num_envs) * k, cars_per_race=k, autoreset_mode=autoreset_mode,
                                    render_mode=render_mode, **kwargs)
        self.num_envs, self.cars_per_race = int(num_envs), k
        self.opponent_speed, self.lookahead = float(opponent_speed), float(lookahead)
        self.learners = np.arange(self.num_envs) * k  # the first car of every race
        self._opponents = np.setdiff1d(np.arange(self.num_envs * k), self.learners)
        self.render_mode = render_mode
        self.single_observation_space = self.race.single_observation_space
        self.single_action_space = self.race.single_action_space
        self.observation_space = batch_space(self.single_observation_space, self.num_envs)
        self.action_space = batch_space(self.single_action_space, self.num_envs)

    @property
    def autoreset_mode(self):
        return self.race.autoreset_mode

    @autoreset_mode.setter
    def autoreset_mode(self, value):
        self.race.autoreset_mode = value  # checked there, with the metadata

    @property
    def metadata(self):
        return self.race.metadata

    @metadata.setter
    def metadata(self, value):
        self.race.metadata = value

    @property
    def spec(self):
        return self._spec

    @spec.setter
    def spec(self, value):
        # make_vec records the registration's episode limit; this one's is the race's max_steps
        if value is not None and value.max_episode_steps != self.race.max_steps:
            value = dataclasses.replace(value, max_episode_steps=self.race.max_steps)
        self._spec = value

    def reset(self, *, seed=None, options=None):
        """Resets every race, or the races of ``options={"reset_mask": mask}``
        (length N); ``"poses"`` are the cars' ((N·(k + 1), 3)) as for
        ``RacingVectorEnv``."""
        options = dict(options or {})
        if options.get("reset_mask") is not None:
            mask = np.asarray(options["reset_mask"])
            if mask.dtype != bool or mask.shape != (self.num_envs,):
                raise ValueError(f"reset_mask must be a bool array of shape ({self.num_envs},), "
                                 f"got {mask.dtype} {mask.shape}")
            options["reset_mask"] = np.repeat(mask, self.cars_per_race)
        obs, info = self.race.reset(seed=seed, options=options)
        return rows_of(obs, self.learners), self._learners_info(info)

    def step(self, actions):
        actions = _real_array(actions, "actions")
        if actions.shape != self.action_space.shape:
            raise ValueError(f"actions must have shape {self.action_space.shape}, got {actions.shape}")
        full = np.empty((self.race.num_envs,) + self.single_action_space.shape, np.float32)
        full[self._opponents] = self.race.pure_pursuit(self.opponent_speed, self.lookahead, self._opponents)
        full[self.learners] = actions
        obs, reward, terminated, truncated, info = self.race.step(full)
        if self.race.autoreset_mode == AutoresetMode.DISABLED:
            # nobody else restarts the opponents that crashed: they do now,
            # and the learners see them where they restart
            ended = np.zeros(self.race.num_envs, bool)
            ended[self._opponents] = (terminated | truncated)[self._opponents]
            if ended.any():
                obs, _ = self.race.reset(options={"reset_mask": ended})
        rows = self.learners
        return rows_of(obs, rows), reward[rows], terminated[rows], truncated[rows], self._learners_info(info)

    def _learners_info(self, info):
        rows = self.learners
        out = {key: {k: v[rows] for k, v in value.items()} if isinstance(value, dict) else value[rows]
               for key, value in info.items()}
        if "_final_obs" in out and not out["_final_obs"].any():  # only opponents finished
            for key in _FINAL_KEYS:
                del out[key]
        return out

    def render(self):
        return self.race.render()

    def close(self, **kwargs):
        self.race.close()
        super().close(**kwargs)


def make_racing_vector_env(num_envs=1, *, opponents=0, **kwargs):
    """The racing vector environment: ``RacingVectorEnv``, or with opponents
    ``RacingOpponentsVectorEnv`` (the vector entry point of sorvat/Racing-v0)."""
    if opponents:
        return RacingOpponentsVectorEnv(num_envs, opponents=opponents, **kwargs)
    return RacingVectorEnv(num_envs, **kwargs)
