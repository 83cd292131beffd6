"""PPO from skrl on the navigation task, 64 robots in one vector environment.

    pip install torch skrl
    python examples/skrl_ppo.py --steps 1000000                    # learns
    python examples/skrl_ppo.py --steps 1000000 --clip-actions     # collapses (see the training guide)
    python examples/skrl_ppo.py --steps 1000000 --normalize-actions

Prints the mean episode return over each tenth of the run. skrl's
``GaussianMixin(clip_actions=True)`` scores a sample that fell outside the
action box by the Gaussian's density at the clipped action; the
environments clamp actions themselves, so leave it False.
"""

import argparse
import json

import gymnasium as gym
import numpy as np

import sorvat.envs  # noqa: F401  (registers the ids)


def train(steps, clip_actions=False, normalize_actions=False, seed=0, num_envs=64, progress=False):
    """(mean return over each tenth of the run, the policy's final log std).
    With progress, skrl's progress bar shows the updates done and the time
    left."""
    import torch
    import torch.nn as nn
    from skrl.agents.torch.ppo import PPO
    from skrl.envs.wrappers.torch import wrap_env
    from skrl.memories.torch import RandomMemory
    from skrl.models.torch import DeterministicMixin, GaussianMixin, Model
    from skrl.resources.preprocessors.torch import RunningStandardScaler
    from skrl.trainers.torch import SequentialTrainer

    torch.manual_seed(seed)
    returns = []  # (steps so far, return) of each finished episode

    class Returns(gym.wrappers.vector.RecordEpisodeStatistics):
        steps = 0

        def step(self, actions):
            out = super().step(actions)
            Returns.steps += self.num_envs
            if "episode" in out[4]:
                returns.extend((Returns.steps, float(r)) for r in out[4]["episode"]["r"][out[4]["_episode"]])
            return out

    envs = gym.make_vec("sorvat/Navigation-v0", num_envs=num_envs, vectorization_mode="vector_entry_point",
                        normalize_actions=normalize_actions)
    envs.reset(seed=seed)
    env = wrap_env(Returns(envs), wrapper="gymnasium")

    def mlp(inputs, outputs):
        return nn.Sequential(nn.Linear(inputs, 64), nn.Tanh(), nn.Linear(64, 64), nn.Tanh(), nn.Linear(64, outputs))

    class Policy(GaussianMixin, Model):
        def __init__(self, observation_space, action_space):
            Model.__init__(self, observation_space=observation_space, action_space=action_space, device="cpu")
            GaussianMixin.__init__(self, clip_actions=clip_actions)
            self.net = mlp(self.num_observations, self.num_actions)
            self.log_std = nn.Parameter(torch.zeros(self.num_actions))

        def compute(self, inputs, role=""):
            return self.net(inputs["observations"]), {"log_std": self.log_std}

    class Value(DeterministicMixin, Model):
        def __init__(self, observation_space, action_space):
            Model.__init__(self, observation_space=observation_space, action_space=action_space, device="cpu")
            DeterministicMixin.__init__(self)
            self.net = mlp(self.num_observations, 1)

        def compute(self, inputs, role=""):
            return self.net(inputs["observations"]), {}

    spaces = env.observation_space, env.action_space
    cfg = dict(rollouts=32, learning_epochs=5, mini_batches=4, learning_rate=3e-4,
               observation_preprocessor=RunningStandardScaler,
               observation_preprocessor_kwargs={"size": spaces[0], "device": "cpu"},
               value_preprocessor=RunningStandardScaler, value_preprocessor_kwargs={"size": 1, "device": "cpu"},
               experiment={"write_interval": 0, "checkpoint_interval": 0})  # no files written
    agent = PPO(models={"policy": Policy(*spaces), "value": Value(*spaces)},
                memory=RandomMemory(memory_size=32, num_envs=env.num_envs, device="cpu"),
                observation_space=spaces[0], action_space=spaces[1], device="cpu", cfg=cfg)
    SequentialTrainer(env=env, agents=agent, cfg={"timesteps": steps // num_envs, "headless": True,
                                                  "disable_progressbar": not progress,
                                                  "close_environment_at_exit": False}).train()
    env.close()
    at, value = np.array(returns).T
    edges = np.linspace(0, at[-1], 11)
    tenths = [(at > lo) & (at <= hi) for lo, hi in zip(edges[:-1], edges[1:])]
    curve = [float(value[t].mean()) if t.any() else float("nan") for t in tenths]
    return curve, agent.policy.log_std.tolist()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--steps", type=int, default=1_000_000)
    parser.add_argument("--clip-actions", action="store_true")
    parser.add_argument("--normalize-actions", action="store_true")
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()
    curve, log_std = train(args.steps, args.clip_actions, args.normalize_actions, args.seed, progress=True)
    print(json.dumps({"clip_actions": args.clip_actions, "normalize_actions": args.normalize_actions,
                      "returns by tenth": [round(r, 1) for r in curve], "log_std": [round(v, 2) for v in log_std]}))


if __name__ == "__main__":
    main()
