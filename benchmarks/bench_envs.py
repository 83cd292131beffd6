"""Environment steps per second with scans, against the bare simulator loop.

Run: .venv/bin/python benchmarks/bench_envs.py

Navigation robots (64 beams over 270 deg, rmax 5 m) on the shipped floor
plan, random actions, side by side in one run:

- for N = 1, 64, 1024: sorvat's vector environment (autoreset as by
  default) against the bare loop it is built around (step, get_state,
  collided, get_range on a pool of the same size), and against those calls
  on the very robots the environment has at each step ("same robots": the
  bare loop left to itself drives its robots into the walls, where scans
  are shorter than those of the robots the environment restarts);
- for one robot: the single environment as ``gymnasium.make`` builds it
  (with Gymnasium's wrappers) and unwrapped, each reset when its episode
  ends (random actions crash in about 36 steps, so resets count), and
  unwrapped standing still (episodes end only at max_steps), against the
  bare loop;
- a vector environment of one (``make_vec(..., num_envs=1)``, RLlib's
  default env runner) against ``gymnasium.make``'s environment and against
  the unwrapped one;
- one racing car: the single racing environment (``gymnasium.make``,
  unwrapped; 54 beams, 3 sub-steps of the dynamic single-track car)
  against the single navigation environment, and a racing vector
  environment of one against ``gymnasium.make``'s racing environment and
  the unwrapped one;
- for 16 robots: Gymnasium's ``SyncVectorEnv`` over 16 single environments
  (what most single-file training scripts build) against sorvat's own
  vector environment of 16;
- the racing options at 1 and 2 cars (dt 0.01 s, 2 sub-steps): a racing
  vector environment with each option (the gym's car, controller and Dict
  observation, the targets form, scan noise, normalised or float64
  actions, all of the gym's at once) against the flat one (its own car,
  rates, flat rows), per CPU-second (process time) in interleaved rounds.

The time of each pair is measured alternately, as CPU time (the process's,
its worker threads' included), so that a busy spell of the machine hits
both; the ratios are the figures to read.
"""

import time

import gymnasium
import numpy as np

import sorvat.envs  # noqa: F401  (registers the ids)
from common import Progress
from sorvat.envs import NavigationVectorEnv

F = np.float32
ROUNDS = 5


def alternate(a, b, rounds=ROUNDS * 2, seconds=0.05):
    """Median CPU seconds (the process's time, its worker threads' included)
    per call of a and of b, measured in alternating rounds of about
    `seconds` each: on a shared machine, wall-clock ratios swing with the
    other load, CPU time far less."""
    calls = 1
    while True:  # calls per round, from the slower of the two
        t0 = time.process_time()
        for _ in range(calls):
            a(), b()
        if time.process_time() - t0 >= seconds:
            break
        calls *= 2
    return cpu_alternate(a, b, rounds, calls)


def cpu_alternate(a, b, rounds=7, calls=400):
    """Median CPU seconds (process time) per call of a and of b, measured in
    alternating rounds."""
    ta, tb = [], []
    a(), b()
    for _ in range(rounds):
        for fn, out in ((a, ta), (b, tb)):
            t0 = time.process_time()
            for _ in range(calls):
                fn()
            out.append((time.process_time() - t0) / calls)
    return float(np.median(ta)), float(np.median(tb))


RACING_OPTIONS = {
    "f1tenth car": dict(vehicle="f1tenth"),
    "f1tenth controller": dict(action_form="f1tenth"),
    "targets": dict(action_form="targets"),
    "Dict observation": dict(observation_form="f1tenth"),
    "scan noise, dropout": dict(range_noise=0.02, beam_dropout=0.05),
    "normalize_actions": dict(normalize_actions=True),
    "float64 actions": dict(),
    "the gym's example": dict(vehicle="f1tenth", action_form="f1tenth", observation_form="f1tenth"),
}


def racing_stepper(n, options, dtype=F):
    env = sorvat.envs.RacingVectorEnv(n, dt=0.01, substeps=2, max_steps=10**6, **options)
    env.reset(seed=0)
    batches = list(np.random.default_rng(1).uniform(env.action_space.low, env.action_space.high,
                                                    (256, n, 2)).astype(dtype) * 0.3)
    at = [0]

    def step():
        at[0] = (at[0] + 1) % len(batches)
        env.step(batches[at[0]])
    return step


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


def same_robots(env, actions, rounds=300):
    """(seconds per environment step, seconds per bare loop of its simulator
    calls on the robots the environment has just then), interleaved: the
    environment keeps restarting robots in free space, where scans are long,
    while a bare loop left to itself ends with its robots against walls,
    where they are short. The robots are put back after each bare loop."""
    n, beams = env.num_envs, env.beams
    states, hits, scan = np.zeros((n, 3), F), np.zeros(n, bool), np.zeros((n, beams), F)
    t_env = t_bare = 0.0
    for k in range(rounds):
        a = actions[k % len(actions)]
        t0 = time.process_time()
        env.step(a)
        t1 = time.process_time()
        env.pool.step(a, F(0.1))
        env.pool.get_state(states)
        env.pool.collided(hits)
        env.pool.get_range(scan, beams, env.fov, env.rmax)
        t2 = time.process_time()
        env.pool.set_state(env.states)
        t_env, t_bare = t_env + t1 - t0, t_bare + t2 - t1
    return t_env / rounds, t_bare / rounds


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


def vector_stepper(env_id):
    """One step of a vector environment of one with random actions (its
    autoreset restarts finished episodes)."""
    env = gymnasium.make_vec(env_id, num_envs=1, vectorization_mode="vector_entry_point")
    env.reset(seed=0)
    batches = list(np.random.default_rng(1).uniform(env.action_space.low, env.action_space.high,
                                                    (1024, 1, 2)).astype(F))
    at = [0]

    def step():
        at[0] = (at[0] + 1) % len(batches)
        env.step(batches[at[0]])
    return step


def main():
    progress = Progress(3 + 6 + 16 + 1, "bench_envs")
    print("vector environment against the bare loop (and against the same calls on the robots it has)")
    print(f"{'N':>6} {'env steps/s':>14} {'bare steps/s':>14} {'env / bare':>11} {'same robots':>12}")
    for n in (1, 64, 1024):
        env = NavigationVectorEnv(n)
        env.reset(seed=0)
        actions = np.random.default_rng(0).uniform(env.single_action_space.low, env.single_action_space.high,
                                                   (n, 2)).astype(F)
        t_env, t_bare = alternate(lambda: env.step(actions), bare_loop(env, n))
        batches = np.random.default_rng(2).uniform(env.single_action_space.low, env.single_action_space.high,
                                                   (64, n, 2)).astype(F)
        s_env, s_bare = same_robots(env, batches)
        print(f"{n:>6} {n / t_env:>14.0f} {n / t_bare:>14.0f} {t_bare / t_env:>10.0%} {s_bare / s_env:>11.0%}")
        progress.step(f"vector N={n}")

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
        progress.step(f"single, {label}")
    # a vector environment of one (RLlib's default env runner) against the single environment
    vector_step = vector_stepper("sorvat/Navigation-v0")
    t_vec, t_made = alternate(vector_step, single_stepper(made))
    print(f"{'make_vec, num_envs=1':>26} {1 / t_vec:>12.0f} {'':>13} {t_made / t_vec:>10.0%} of gymnasium.make's "
          "environment (aim >= 100 %)")
    t_vec, t_single = alternate(vector_step, single_stepper(made.unwrapped))
    print(f"{'':>26} {1 / t_vec:>12.0f} {'':>13} {t_single / t_vec:>10.0%} of the unwrapped single environment")
    progress.step("make_vec of one")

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
    progress.step("racing against navigation")
    racing_vector = vector_stepper("sorvat/Racing-v0")
    made_racing = gymnasium.make("sorvat/Racing-v0")
    t_vec, t_made = alternate(racing_vector, single_stepper(made_racing))
    print(f"{'racing make_vec, 1':>26} {1 / t_vec:>12.0f} {1 / t_made:>13.0f} {t_made / t_vec:>10.0%} of "
          "gymnasium.make's racing environment (aim >= 100 %)")
    t_vec, t_single = alternate(racing_vector, single_stepper(made_racing.unwrapped))
    print(f"{'':>26} {1 / t_vec:>12.0f} {1 / t_single:>13.0f} {t_single / t_vec:>10.0%} of the unwrapped single "
          "racing environment")
    progress.step("racing make_vec of one")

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
    progress.step("SyncVectorEnv")

    print("\nracing options against the flat step (dt 0.01 s, 2 sub-steps), CPU time per step, interleaved")
    print(f"{'option':>22} {'cars':>5} {'flat us':>9} {'option us':>10} {'option / flat':>14}   (aim <= 1.25)")
    for n in (1, 2):
        for label, options in RACING_OPTIONS.items():
            dtype = np.float64 if label == "float64 actions" else F
            t_flat, t_option = cpu_alternate(racing_stepper(n, {}), racing_stepper(n, options, dtype))
            print(f"{label:>22} {n:>5} {t_flat * 1e6:>9.1f} {t_option * 1e6:>10.1f} {t_option / t_flat:>14.2f}")
            progress.step(f"racing option {label}, {n} cars")


if __name__ == "__main__":
    main()
