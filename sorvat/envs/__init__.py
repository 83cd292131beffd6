"""Gymnasium environments on sorvat pools (needs ``gymnasium``).

Importing this module registers:

- ``sorvat/Navigation-v0``: differential-drive robots reach random goals in
  a floor plan (``sorvat.envs.navigation``).

``gymnasium.make("sorvat/Navigation-v0")`` builds one environment;
``gymnasium.make_vec("sorvat/Navigation-v0", num_envs=N,
vectorization_mode="vector_entry_point")`` builds one pool of N simulators
behind Gymnasium's vector API. Keyword arguments reach the environment.
"""

import gymnasium

from .navigation import NavigationEnv, NavigationVectorEnv

__all__ = ["NavigationEnv", "NavigationVectorEnv"]

if "sorvat/Navigation-v0" not in gymnasium.registry:
    gymnasium.register(
        id="sorvat/Navigation-v0",
        entry_point="sorvat.envs.navigation:NavigationEnv",
        vector_entry_point="sorvat.envs.navigation:NavigationVectorEnv",
    )
