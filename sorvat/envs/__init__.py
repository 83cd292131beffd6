"""Gymnasium environments on sorvat pools (needs ``gymnasium``).

Importing this module registers:

- ``sorvat/Navigation-v0``: differential-drive robots reach random goals in
  a floor plan (``sorvat.envs.navigation``);
- ``sorvat/Racing-v0``: dynamic single-track cars lap a closed track
  (``sorvat.envs.racing``); with ``opponents=k`` in ``make_vec``, races of a
  learner against k pure-pursuit cars (``sorvat.envs.races``).

``sorvat.envs.parallel.RacingParallelEnv`` is a head-to-head race as a
PettingZoo ``ParallelEnv`` (needs ``pettingzoo``).

``gymnasium.make("sorvat.envs:sorvat/Navigation-v0")`` builds one environment;
``gymnasium.make_vec("sorvat.envs:sorvat/Navigation-v0", num_envs=N,
vectorization_mode="vector_entry_point")`` builds one pool of N simulators
behind Gymnasium's vector API. Keyword arguments reach the environment. The
``sorvat.envs:`` prefix makes Gymnasium import this module first, so the ids
work in a fresh process (a Ray worker) too.
"""

import gymnasium

from .navigation import NavigationEnv, NavigationVectorEnv
from .races import RacingOpponentsVectorEnv
from .racing import RacingEnv, RacingVectorEnv, centre_line_from_skeleton, centre_line_of, load_waypoints

__all__ = ["NavigationEnv", "NavigationVectorEnv", "RacingEnv", "RacingOpponentsVectorEnv", "RacingVectorEnv",
           "centre_line_from_skeleton", "centre_line_of", "load_waypoints"]

# gymnasium.make: Gymnasium's TimeLimit ends the episodes (after the task's
# length, or make's max_episode_steps), unless max_steps is given; make_vec
# passes max_episode_steps to the vector environment, whose own max_steps
# wins when given.
for _name, _single, _vector, _task in [
        ("Navigation", "navigation:_registered_env", "navigation:NavigationVectorEnv", NavigationVectorEnv),
        ("Racing", "racing:_registered_env", "races:make_racing_vector_env", RacingVectorEnv)]:
    if f"sorvat/{_name}-v0" not in gymnasium.registry:
        gymnasium.register(id=f"sorvat/{_name}-v0", entry_point=f"sorvat.envs.{_single}",
                           vector_entry_point=f"sorvat.envs.{_vector}", max_episode_steps=_task.default_max_steps)
