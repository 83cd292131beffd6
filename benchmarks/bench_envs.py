"""Environment steps per second with scans, against the bare simulator loop.

Run: .venv/bin/python benchmarks/bench_envs.py

Navigation robots (64 beams over 270 deg, rmax 5 m) on the shipped floor
plan, random actions, side by side in one run:

- for N = 1, 64, 1024: sorvat's vector environment (autoreset as by
  default) against the bare loop it is built around (step, get_state,
  collided, get_range on a pool of the same size);
- for one robot: the single environment as ``gymnasium.make`` builds it
  (with Gymnasium's wrappers) and unwrapped, each reset when its episode
  ends (random actions crash in about 36 steps, so resets count), and
  unwrapped standing still (episodes end only at max_steps), against the
  bare loop;
- one racing car: the single racing environment (``gymnasium.make``,
  unwrapped; 54 beams, 3 sub-steps of the dynamic single-track car)
  against the single navigation environment;
- for 16 robots: Gymnasium's ``SyncVectorEnv`` over 16 single environments
  (what most single-file training scripts build) against sorvat's own
  vector environment of 16.

The time of each pair is measured alternately, so that a busy spell of the
machine hits both; the ratios are the figures to read.
"""

import gymnasium
import numpy as np

import sorvat.envs  # noqa: F401  (registers the ids)
from common import median_seconds
from sorvat.envs import NavigationVectorEnv

F = np.float32
ROUNDS = 5


def alternate(a, b):
    """Median seconds per call of a and of b, measured in alternation."""
    ta, tb = [], []
    for _ in range(ROUNDS):
        ta.append(median_seconds(a, repeats=3))
        tb.append(median_seconds(b, repeats=3))
    return float(np.median(ta)), float(np.median(tb))


def bare_loop(env, n):
    pool, beams = env.pool, env.beams
    actions = np.random.default_rng(0).uniform(env.single_action_space.low, env.single_action_space.high,
                                               (n, 2)).astype(F)
    states, hits, scan = np.zeros((n, 3), F), np.zeros(n, bool), np.zeros((n, beams), F)

    def bare():
        pool.step(actions, F(0.1))
        pool.get_state(states)
        pool.collided(hits)
        pool.get_range(scan, beams, env.fov, env.rmax)
    return bare


def single_stepper(env, count=1024, still=False):
    """One step of a single environment with random actions (still: standing
    still, so that only truncation ends an episode), reset when its episode
    ends."""
    env.reset(seed=0)
    actions = list(np.random.default_rng(1).uniform(env.action_space.low, env.action_space.high,
                                                    (count, 2)).astype(F) * (not still))
    at = [0]

    def step():
        at[0] = (at[0] + 1) % count
        _, _, terminated, truncated, _ = env.step(actions[at[0]])
        if terminated or truncated:
            env.reset()
    return step


def main():
    print("vector environment against the bare loop")
    print(f"{'N':>6} {'env steps/s':>14} {'bare steps/s':>14} {'env / bare':>11}")
    for n in (1, 64, 1024):
        env = NavigationVectorEnv(n)
        env.reset(seed=0)
        actions = np.random.default_rng(0).uniform(env.single_action_space.low, env.single_action_space.high,
                                                   (n, 2)).astype(F)
        t_env, t_bare = alternate(lambda: env.step(actions), bare_loop(env, n))
        print(f"{n:>6} {n / t_env:>14.0f} {n / t_bare:>14.0f} {t_bare / t_env:>10.0%}")

    print("\nsingle environment (one robot) against the bare loop")
    print(f"{'':>26} {'env steps/s':>12} {'bare steps/s':>13} {'env / bare':>11}")
    one = NavigationVectorEnv(1)
    one.reset(seed=0)
    bare = bare_loop(one, 1)
    made = gymnasium.make("sorvat/Navigation-v0")
    for label, env, still in [("gymnasium.make", made, False), ("unwrapped", made.unwrapped, False),
                              ("unwrapped, standing still", made.unwrapped, True)]:
        t_env, t_bare = alternate(single_stepper(env, still=still), bare)
        print(f"{label:>26} {1 / t_env:>12.0f} {1 / t_bare:>13.0f} {t_bare / t_env:>10.0%}")
    # a vector environment of one (RLlib's default env runner) against the single environment
    of_one = gymnasium.make_vec("sorvat/Navigation-v0", num_envs=1, vectorization_mode="vector_entry_point")
    of_one.reset(seed=0)
    batches = list(np.random.default_rng(1).uniform(of_one.action_space.low, of_one.action_space.high,
                                                    (1024, 1, 2)).astype(F))
    at = [0]

    def vector_step():
        at[0] = (at[0] + 1) % len(batches)
        of_one.step(batches[at[0]])  # autoreset restarts finished episodes
    t_vec, t_single = alternate(vector_step, single_stepper(made.unwrapped))
    print(f"{'make_vec, num_envs=1':>26} {1 / t_vec:>12.0f} {'':>13} {t_single / t_vec:>10.0%} of the unwrapped "
          "single environment (aim >= 100 %)")

    print("\nsingle racing environment against the single navigation environment (unwrapped, driving)")
    racing = gymnasium.make("sorvat/Racing-v0").unwrapped
    pursuit = [np.array([0.0, 1.0], F)]  # straight on, speeding up: episodes end at the walls

    def racing_step():
        _, _, terminated, truncated, _ = racing.step(pursuit[0])
        if terminated or truncated:
            racing.reset()
    racing.reset(seed=0)
    t_race, t_nav = alternate(racing_step, single_stepper(made.unwrapped))
    print(f"{'racing / navigation':>26} {1 / t_race:>12.0f} {1 / t_nav:>13.0f} {t_nav / t_race:>10.0%}   "
          "(aim >= 60 %)")

    print("\n16 robots: SyncVectorEnv of single environments against sorvat's vector environment")
    sync = gymnasium.make_vec("sorvat/Navigation-v0", num_envs=16, vectorization_mode="sync")
    own = gymnasium.make_vec("sorvat/Navigation-v0", num_envs=16, vectorization_mode="vector_entry_point")
    steppers = []
    for env in (sync, own):
        env.reset(seed=0)
        batch = env.action_space.sample()
        steppers.append(lambda env=env, batch=batch: env.step(batch))
    t_sync, t_own = alternate(*steppers)
    print(f"{'SyncVectorEnv':>26} {16 / t_sync:>12.0f} steps/s")
    print(f"{'sorvat vector env':>26} {16 / t_own:>12.0f} steps/s   sync / own {t_own / t_sync:.0%}")


if __name__ == "__main__":
    main()
