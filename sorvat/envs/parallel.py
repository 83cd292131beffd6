"""A head-to-head race as a PettingZoo ``ParallelEnv`` (needs ``pettingzoo``):
``num_agents`` cars, "car_0" … "car_{n-1}", on one track, each seeing the
others in its scan and crashing into them, every one driven by its own agent.

Observations, actions and rewards per agent are those of ``RacingVectorEnv``
(``action_form="f1tenth"`` gives steering-angle and speed targets), as are
the other keywords. An agent whose car crashes (into a wall or another car)
is terminated, one that reaches ``max_steps`` truncated; either leaves
``agents``, and its car leaves the track (it is no obstacle for the others).
``infos[agent]`` has the racing info of its car (laps, lap time, pose,
speed, ...). The cars start lined up behind each other on the centre line,
``start_gap`` apart, at a random place, or at ``reset(options={"poses":
poses})`` ((num_agents, 3)).

With ``keep_finished=True`` a car that has finished leaves the track but its
agent stays in ``agents`` until every car has finished: each later step
gives it a zero observation, reward 0, its end flags as they were when it
finished and an empty info, and ignores its action. Multi-agent trainers
that need every agent at every step (SuperSuit's
``pettingzoo_env_to_vec_env_v1``, which restarts the race when all are
done) take races in this form; PettingZoo's API test wants the default.
"""

import numpy as np
from gymnasium.vector import AutoresetMode
from pettingzoo import ParallelEnv

from .base import Copyable, _real_array, rows_of
from .racing import RacingVectorEnv

__all__ = ["RacingParallelEnv"]


class RacingParallelEnv(Copyable, ParallelEnv):
    """One race of ``num_agents`` cars; see the module docstring."""

    metadata = {"render_modes": ["rgb_array", "human"], "name": "sorvat_racing_v0", "is_parallelizable": True,
                "render_fps": 10}

    def __init__(self, num_agents=2, render_mode=None, keep_finished=False, **kwargs):
        if isinstance(num_agents, bool) or not isinstance(num_agents, (int, np.integer)) or num_agents < 1:
            raise ValueError(f"num_agents must be a whole number of at least 1, got {num_agents!r}")
        if not isinstance(keep_finished, (bool, np.bool_)):
            raise ValueError(f"keep_finished must be True or False, got {keep_finished!r}")
        self.keep_finished = bool(keep_finished)
        self._ended = {}  # with keep_finished: the finished agents' (terminated, truncated)
        self.race = RacingVectorEnv(int(num_agents), cars_per_race=int(num_agents),
                                    autoreset_mode=AutoresetMode.DISABLED, render_mode=render_mode, **kwargs)
        self.render_mode = render_mode
        self.possible_agents = [f"car_{i}" for i in range(int(num_agents))]
        self.agents = []
        self._started = False  # reset has run: an empty agents list then means the race is over
        self._index = {agent: i for i, agent in enumerate(self.possible_agents)}
        self._observation_space = self.race.single_observation_space
        self._action_space = self.race.single_action_space
        # The per-agent dicts PettingZoo documents beside the two methods
        # (skrl's PettingZoo wrapper reads them).
        self.observation_spaces = {agent: self._observation_space for agent in self.possible_agents}
        self.action_spaces = {agent: self._action_space for agent in self.possible_agents}

    def observation_space(self, agent):
        return self._observation_space

    def action_space(self, agent):
        return self._action_space

    def reset(self, seed=None, options=None):
        if seed is not None:
            self._action_space.seed(seed)
        # "poses" is the one option; others are ignored, as PettingZoo's API test expects
        poses = (options or {}).get("poses")
        obs, _ = self.race.reset(seed=seed, options=None if poses is None else {"poses": poses})
        self.agents = list(self.possible_agents)
        self._ended = {}
        self._started = True
        return {a: rows_of(obs, i) for i, a in enumerate(self.agents)}, {a: {} for a in self.agents}

    def step(self, actions):
        if not self._started:
            raise RuntimeError("step: the race has not started; call reset() first")
        if not self.agents:
            raise RuntimeError("step: the race is over; call reset()")
        if not isinstance(actions, dict):
            raise ValueError(f"actions must be a dict from agent name to action, got {type(actions).__name__}")
        unknown = set(actions) - set(self.agents)
        if unknown:
            raise ValueError(f"actions for agents that are not racing: {sorted(unknown)}")
        if self._ended:  # (finished cars' actions are ignored)
            actions = {a: action for a, action in actions.items() if a not in self._ended}
        shape = self._action_space.shape
        batch = np.zeros((len(self.possible_agents),) + shape, np.float32)
        for agent, action in actions.items():
            a = _real_array(action, f"the action of {agent}")
            if a.shape != shape:  # a scalar is not spread over both components
                raise ValueError(f"the action of {agent} must have shape {shape}, got {a.shape}")
            batch[self._index[agent]] = a
        obs, reward, terminated, truncated, info = self.race.step(batch)
        racing = [a for a in self.agents if a not in self._ended]
        out = ({a: rows_of(obs, self._index[a]) for a in racing},
               {a: float(reward[self._index[a]]) for a in racing},
               {a: bool(terminated[self._index[a]]) for a in racing},
               {a: bool(truncated[self._index[a]]) for a in racing},
               {a: {k: v[self._index[a]] for k, v in info.items() if not k.startswith("_")} for a in racing})
        finished = [a for a in racing if out[2][a] or out[3][a]]
        if finished:
            # Off the track: a car whose pose is not finite is no obstacle.
            rows = np.zeros(len(self.possible_agents), bool)
            rows[[self._index[a] for a in finished]] = True
            gone = np.zeros_like(self.race.states)
            gone[:, :3] = np.nan
            self.race.pool.set_state(gone, rows)
            self.race.pool.get_state(self.race.states)
            if not self.keep_finished:
                self.agents = [a for a in racing if a not in finished]
        if self.keep_finished:
            for a in finished:
                self._ended[a] = (out[2][a], out[3][a])
            for a in self.agents:
                if a in self._ended and a not in finished:
                    out[0][a], out[1][a] = rows_of(self._observe_zero(obs), 0), 0.0
                    out[2][a], out[3][a] = self._ended[a]
                    out[4][a] = {}
            if len(self._ended) == len(self.agents):  # every car has finished: the race is over
                self.agents = []
        return out

    @staticmethod
    def _observe_zero(obs):
        """A zero observation of the race's form, for one car."""
        if isinstance(obs, dict):
            return {key: np.zeros_like(value[:1]) for key, value in obs.items()}
        return np.zeros_like(obs[:1])

    def render(self):
        return self.race.render()

    def close(self):
        self.race.close()
