"""PPO on sorvat/Navigation-v0 in one file, in the style of the single-file
PPO scripts most RL code starts from (needs PyTorch: ``pip install torch``).

Run: .venv/bin/python examples/train_ppo.py --steps 2000000 [--plot out/ppo.png]

What differs from such a script written for ``SyncVectorEnv``: the
environments are made by one ``gym.make_vec(..., vectorization_mode=
"vector_entry_point")`` call (one sorvat pool of N robots instead of N
Python environments), the per-environment wrappers become Gymnasium's
vector wrappers (``make_envs`` below), and episode returns are read from
``infos["episode"]`` where ``infos["_episode"]`` is set. Gymnasium 1.x
resets a finished environment in the step after its last (NEXT_STEP, the
mode its vector wrappers take): that step's action is ignored and its reward
is 0, so such steps are left out of the update (the ``valid`` mask), the one
change to the PPO update itself.
"""

import argparse
import time

import gymnasium as gym
import numpy as np

def make_envs(num_envs, seed, gamma=0.99, **env_kwargs):
    """The vector environment with the usual PPO wrappers."""
    envs = gym.make_vec("sorvat.envs:sorvat/Navigation-v0", num_envs=num_envs,
                        vectorization_mode="vector_entry_point", **env_kwargs)
    envs = gym.wrappers.vector.RecordEpisodeStatistics(envs)
    envs = gym.wrappers.vector.ClipAction(envs)
    envs = gym.wrappers.vector.NormalizeObservation(envs)
    envs = gym.wrappers.vector.TransformObservation(envs, lambda obs: np.clip(obs, -10, 10))
    envs = gym.wrappers.vector.NormalizeReward(envs, gamma=gamma)
    envs = gym.wrappers.vector.TransformReward(envs, lambda reward: np.clip(reward, -10, 10))
    envs.action_space.seed(seed)
    return envs


def train(total_steps=2_000_000, num_envs=64, rollout=128, epochs=4, minibatches=4, lr=3e-4, gamma=0.99,
          lam=0.95, clip=0.2, entropy=0.0, value_coef=0.5, seed=1, log=print, **env_kwargs):
    """Trains a Gaussian MLP policy; returns the policy and the curve
    [(environment steps, mean return of the episodes finished since the
    previous update)]."""
    import torch
    from torch import nn

    torch.manual_seed(seed)
    torch.set_num_threads(1)
    envs = make_envs(num_envs, seed, gamma, **env_kwargs)
    obs_dim = envs.single_observation_space.shape[0]
    act_dim = envs.single_action_space.shape[0]

    def mlp(out, std):
        layers = [nn.Linear(obs_dim, 64), nn.Tanh(), nn.Linear(64, 64), nn.Tanh(), nn.Linear(64, out)]
        for layer in layers[::2]:
            nn.init.orthogonal_(layer.weight, np.sqrt(2) if layer is not layers[-1] else std)
            nn.init.zeros_(layer.bias)
        return nn.Sequential(*layers)

    actor, critic = mlp(act_dim, 0.01), mlp(1, 1.0)
    log_std = nn.Parameter(torch.zeros(act_dim))
    params = [*actor.parameters(), *critic.parameters(), log_std]
    optimizer = torch.optim.Adam(params, lr=lr, eps=1e-5)

    def policy(x):
        return torch.distributions.Normal(actor(x), log_std.exp().expand(x.shape[0], act_dim))

    obs_buf = torch.zeros(rollout, num_envs, obs_dim)
    act_buf = torch.zeros(rollout, num_envs, act_dim)
    logp_buf, rew_buf, done_buf, val_buf = (torch.zeros(rollout, num_envs) for _ in range(4))
    obs = torch.as_tensor(envs.reset(seed=seed)[0])
    done = torch.zeros(num_envs)
    curve, returns, steps, started = [], [], 0, time.perf_counter()
    for update in range(max(1, total_steps // (rollout * num_envs))):
        for t in range(rollout):
            obs_buf[t], done_buf[t] = obs, done
            with torch.no_grad():
                dist = policy(obs)
                action = dist.sample()
                logp_buf[t], val_buf[t] = dist.log_prob(action).sum(1), critic(obs).squeeze(1)
            act_buf[t] = action
            next_obs, reward, terminated, truncated, infos = envs.step(action.numpy())
            rew_buf[t] = torch.as_tensor(reward)
            obs, done = torch.as_tensor(next_obs), torch.as_tensor(terminated | truncated, dtype=torch.float32)
            if "episode" in infos:
                returns.extend(infos["episode"]["r"][infos["_episode"]].tolist())
        steps += rollout * num_envs
        with torch.no_grad():  # generalised advantage estimates
            next_value = critic(obs).squeeze(1)
            adv, last = torch.zeros_like(rew_buf), 0
            for t in reversed(range(rollout)):
                not_done = 1.0 - (done if t == rollout - 1 else done_buf[t + 1])
                value_next = next_value if t == rollout - 1 else val_buf[t + 1]
                delta = rew_buf[t] + gamma * value_next * not_done - val_buf[t]
                adv[t] = last = delta + gamma * lam * not_done * last
            ret = adv + val_buf
        b_obs, b_act = obs_buf.reshape(-1, obs_dim), act_buf.reshape(-1, act_dim)
        b_logp, b_adv, b_ret = logp_buf.reshape(-1), adv.reshape(-1), ret.reshape(-1)
        valid = torch.nonzero(done_buf.reshape(-1) == 0).squeeze(1)  # not the steps that only reset
        batch = valid.shape[0] // minibatches
        for _ in range(epochs):
            for idx in valid[torch.randperm(valid.shape[0])][:batch * minibatches].view(minibatches, batch):
                dist = policy(b_obs[idx])
                ratio = (dist.log_prob(b_act[idx]).sum(1) - b_logp[idx]).exp()
                a = b_adv[idx]
                a = (a - a.mean()) / (a.std() + 1e-8)
                pg_loss = torch.max(-a * ratio, -a * ratio.clamp(1 - clip, 1 + clip)).mean()
                v_loss = 0.5 * (critic(b_obs[idx]).squeeze(1) - b_ret[idx]).pow(2).mean()
                loss = pg_loss + value_coef * v_loss - entropy * dist.entropy().sum(1).mean()
                optimizer.zero_grad()
                loss.backward()
                nn.utils.clip_grad_norm_(params, 0.5)
                optimizer.step()
        if returns:
            curve.append((steps, float(np.mean(returns))))
            elapsed = time.perf_counter() - started
            log(f"update {update + 1}: {steps} steps, mean return {curve[-1][1]:.2f} over {len(returns)} "
                f"episodes, {steps / elapsed:.0f} steps/s, {elapsed:.0f} s, about "
                f"{elapsed / steps * max(0, total_steps - steps):.0f} s left")
            returns = []
    envs.close()
    return (actor, log_std), curve


def plot(curve, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(6, 3.5), dpi=100)
    ax.plot([s for s, _ in curve], [r for _, r in curve])
    ax.set_xlabel("environment steps")
    ax.set_ylabel("mean episode return")
    ax.set_title("PPO on sorvat/Navigation-v0")
    ax.grid(alpha=0.3)
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", type=int, default=2_000_000)
    parser.add_argument("--envs", type=int, default=64)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--plot", help="write the learning curve to this PNG file")
    args = parser.parse_args()
    _, curve = train(args.steps, args.envs, seed=args.seed)
    if args.plot:
        plot(curve, args.plot)


if __name__ == "__main__":
    main()
