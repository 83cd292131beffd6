"""Environment steps per second with scans, against the bare simulator loop.

Run: .venv/bin/python benchmarks/bench_envs.py

For N = 1, 64, 1024 navigation robots (64 beams over 270 deg, rmax 5 m) on
the shipped floor plan, side by side in one run: the Gymnasium vector
environment's step (random actions; autoreset as by default), and the bare
loop the environment is built around (step, get_state, collided, get_range
on a pool of the same size). The difference is the cost of the Python layer.
"""

import numpy as np

from common import median_seconds
from sorvat.envs import NavigationVectorEnv

F = np.float32


def main():
    print(f"{'N':>6} {'env steps/s':>14} {'bare steps/s':>14} {'env overhead':>13}")
    for n in (1, 64, 1024):
        env = NavigationVectorEnv(n)
        env.reset(seed=0)
        rng = np.random.default_rng(0)
        actions = rng.uniform(env.single_action_space.low, env.single_action_space.high, (n, 2)).astype(F)
        pool, beams = env.pool, env.beams
        states, hits = np.zeros((n, 3), F), np.zeros(n, bool)
        scan = np.zeros((n, beams), F)

        def bare():
            pool.step(actions, F(0.1))
            pool.get_state(states)
            pool.collided(hits)
            pool.get_range(scan, beams, env.fov, env.rmax)

        # alternate the two, so that a busy spell of the machine hits both
        env_times, bare_times = [], []
        for _ in range(5):
            env_times.append(median_seconds(lambda: env.step(actions), repeats=3))
            bare_times.append(median_seconds(bare, repeats=3))
        t_env, t_bare = np.median(env_times), np.median(bare_times)
        print(f"{n:>6} {n / t_env:>14.0f} {n / t_bare:>14.0f} {(t_env / t_bare - 1) * 100:>12.0f}%")


if __name__ == "__main__":
    main()
