"""Train a navigation policy with CMA-ES (the ``cma`` package) on sorvat/Navigation-v0.

The policy is small and linear: the scan reduced to 8 sector minima, the
goal's distance and bearing, through one tanh layer to (v, omega). Every
generation evaluates all candidates at once: one vector environment of
(population x episodes) robots in a single pool, candidate c driving robots
c * episodes ... (c + 1) * episodes - 1, each for one episode (autoreset
disabled). The fitness is the mean episode return. Runs in a minute or two on
a laptop CPU and writes the reward curve as a PNG (with matplotlib).

Usage: .venv/bin/pip install cma matplotlib
       .venv/bin/python examples/train_navigation.py [--generations 40] [--out out/]
"""

import argparse
import time
import warnings
from pathlib import Path

import numpy as np
from gymnasium.vector import AutoresetMode

from sorvat.envs import NavigationVectorEnv

SECTORS = 8
FEATURES = SECTORS + 3  # sector minima, goal distance, cos and sin of its bearing


def features(obs, beams):
    scan = obs[:, :beams].reshape(len(obs), SECTORS, -1).min(axis=2)
    goal = obs[:, beams:beams + 3]
    return np.column_stack([scan / 5.0, np.minimum(goal[:, :1], 10.0) / 10.0, goal[:, 1:3], np.ones(len(obs))])


def evaluate(env, params, episodes, seed):
    """Mean episode return of each candidate (rows of params)."""
    pop = len(params)
    weights = params.reshape(pop, 2, FEATURES + 1)
    owner = np.repeat(np.arange(pop), episodes)
    low, high = env.single_action_space.low, env.single_action_space.high
    obs, _ = env.reset(seed=seed)
    returns = np.zeros(env.num_envs)
    live = np.ones(env.num_envs, bool)
    for _ in range(env.max_steps):
        x = features(obs, env.beams)
        a = np.tanh(np.einsum("nkf,nf->nk", weights[owner], x))
        actions = (low + (a + 1) / 2 * (high - low)).astype(np.float32)
        obs, reward, terminated, truncated, _ = env.step(actions)
        returns += reward * live
        live &= ~(terminated | truncated)
        if not live.any():
            break
    return returns.reshape(pop, episodes).mean(axis=1)


def make_env(candidates, episodes, max_steps, maps=None):
    """The vector environment that evaluates `candidates` policies on `episodes` episodes each."""
    return NavigationVectorEnv(candidates * episodes, maps=maps, beams=64, max_steps=max_steps,
                               autoreset_mode=AutoresetMode.DISABLED)


def train(generations=40, population=16, episodes=16, max_steps=250, seed=0, log=print, evaluator=None, sigma=0.5,
          report=None):
    """CMA-ES over the linear policy, from step size sigma. evaluator(params,
    seed) returns the mean episode return of every row of params; by default
    one environment in this process evaluates them all
    (examples/ray_rollouts.py spreads them over Ray actors). report(g, mean
    return, current mean policy's return) is called after each generation
    (examples/tune_navigation.py reports to Ray Tune)."""
    with warnings.catch_warnings():  # cma mentions that matplotlib is missing
        warnings.simplefilter("ignore")
        import cma

    if evaluator is None:
        env = make_env(population, episodes, max_steps)

        def evaluator(params, s):
            return evaluate(env, params, episodes, s)

    dim = 2 * (FEATURES + 1)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        es = cma.CMAEvolutionStrategy(np.zeros(dim), sigma, {"popsize": population, "seed": seed + 1,
                                                           "verbose": -9})
    curve = []
    started = time.perf_counter()
    for g in range(generations):
        candidates = np.array(es.ask())
        fitness = evaluator(candidates, seed + g)
        es.tell(list(candidates), list(-fitness))
        best = evaluator(np.repeat(es.result.xfavorite[None], population, axis=0), 10_000 + g)
        curve.append((g, float(fitness.mean()), float(best.mean())))
        if report is not None:
            report(*curve[-1])
        elapsed = time.perf_counter() - started
        log(f"generation {g:3d}: mean return {fitness.mean():7.2f}, current mean policy {best.mean():7.2f} "
            f"({elapsed:.0f} s, about {elapsed / (g + 1) * (generations - g - 1):.0f} s left)")
    return es.result.xfavorite, curve


def plot(curve, path):
    """The reward curve (population mean and the mean policy per generation)
    as a PNG, drawn with matplotlib (pip install matplotlib, or sorvat's
    "plot" extra)."""
    import matplotlib

    matplotlib.use("Agg")  # files only, no window
    import matplotlib.pyplot as plt

    g = [c[0] for c in curve]
    fig, ax = plt.subplots(figsize=(6.4, 3.6), dpi=100)
    ax.plot(g, [c[1] for c in curve], color="tab:blue", alpha=0.7, label="population mean")
    ax.plot(g, [c[2] for c in curve], color="tab:red", label="current mean policy")
    ax.set_xlabel("generation")
    ax.set_ylabel("mean episode return")
    ax.set_title("CMA-ES on sorvat/Navigation-v0")
    ax.grid(alpha=0.3)
    ax.legend(loc="lower right")
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--generations", type=int, default=40)
    ap.add_argument("--out", default="out")
    args = ap.parse_args()
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    t0 = time.perf_counter()
    _, curve = train(args.generations)
    plot(curve, out / "train_navigation.png")
    print(f"trained in {time.perf_counter() - t0:.0f} s; reward curve in {out / 'train_navigation.png'}")


if __name__ == "__main__":
    main()
