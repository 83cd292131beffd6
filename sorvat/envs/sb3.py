"""Stable-Baselines3's ``VecEnv`` over one sorvat pool (needs
``stable-baselines3``).

SB3 does not take Gymnasium vector environments; it steps its own
``VecEnv`` API, and for a plain Gymnasium environment builds a
``DummyVecEnv`` that steps N copies one after the other. ``SB3VecEnv`` hands
it a sorvat vector environment instead, so that N robots step in one batch
call::

    from stable_baselines3 import PPO
    from sorvat.envs import NavigationVectorEnv
    from sorvat.envs.sb3 import SB3VecEnv

    env = SB3VecEnv(NavigationVectorEnv(64))
    model = PPO("MlpPolicy", env).learn(200_000)

It takes ``NavigationVectorEnv``, ``RacingVectorEnv`` (races of several cars
too) and ``RacingOpponentsVectorEnv``. SB3's conventions are kept: finished
environments are reset within the step that ends them (the adapter runs the
environment with ``autoreset_mode`` SAME_STEP), their last observation is ``infos[i]["terminal_observation"]``
and ``infos[i]["TimeLimit.truncated"]`` tells a time limit from a real end;
``seed(s)`` seeds the next reset; the task's info entries (``collided``,
``reached``, ``pose``, ...) are in each ``infos[i]``, whatever their shape. SB3's wrappers (``VecNormalize``,
``VecMonitor``, ...) go on top.
"""

import numpy as np
from gymnasium.vector import AutoresetMode
from stable_baselines3.common.vec_env.base_vec_env import VecEnv

from .base import _FINAL_KEYS, BatchVectorEnv, Copyable, per_env_infos
from .races import RacingOpponentsVectorEnv

__all__ = ["SB3VecEnv"]


class SB3VecEnv(Copyable, VecEnv):
    """A sorvat vector environment behind SB3's ``VecEnv`` API (whatever its
    ``autoreset_mode``: the adapter switches it to SAME_STEP)."""

    def __init__(self, env):
        if not isinstance(env, (BatchVectorEnv, RacingOpponentsVectorEnv)):
            raise TypeError(f"SB3VecEnv takes a sorvat vector environment (NavigationVectorEnv, "
                            f"RacingVectorEnv, RacingOpponentsVectorEnv), got {type(env).__name__}")
        # SB3 wants finished environments restarted within the step that ends
        # them, with their last observation beside the first of the next
        # episode: Gymnasium's SAME_STEP autoreset
        env.autoreset_mode = AutoresetMode.SAME_STEP
        env.metadata = dict(env.metadata, autoreset_mode=AutoresetMode.SAME_STEP)
        self.env = env
        self.render_mode = env.render_mode
        super().__init__(env.num_envs, env.single_observation_space, env.single_action_space)
        self._actions = None

    def reset(self):
        seed = self._seeds[0] if self._seeds and self._seeds[0] is not None else None
        obs, _ = self.env.reset(seed=seed)
        self._reset_seeds()
        self._reset_options()
        return obs

    def step_async(self, actions):
        self._actions = np.asarray(actions)

    def step_wait(self):
        obs, reward, terminated, truncated, info = self.env.step(self._actions)
        done = terminated | truncated
        final_obs = info.get("final_obs")
        infos = per_env_infos({k: v for k, v in info.items() if k not in _FINAL_KEYS}, self.num_envs)
        for i in np.flatnonzero(done):
            infos[i]["terminal_observation"] = final_obs[i]
            infos[i]["TimeLimit.truncated"] = bool(truncated[i] and not terminated[i])
        return obs, reward, done, infos

    def close(self):
        self.env.close()

    def get_images(self):
        return [self.env.render()]

    def render(self, mode=None):
        return self.env.render()

    # SB3 asks these of each of its sub-environments; here they are one object.
    def _indices(self, indices):
        if indices is None:
            return range(self.num_envs)
        if isinstance(indices, int):
            return [indices]
        return indices

    def get_attr(self, attr_name, indices=None):
        return [getattr(self.env, attr_name) for _ in self._indices(indices)]

    def set_attr(self, attr_name, value, indices=None):
        setattr(self.env, attr_name, value)

    def env_method(self, method_name, *method_args, indices=None, **method_kwargs):
        result = getattr(self.env, method_name)(*method_args, **method_kwargs)
        return [result for _ in self._indices(indices)]

    def env_is_wrapped(self, wrapper_class, indices=None):
        return [False for _ in self._indices(indices)]
