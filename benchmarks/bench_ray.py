"""Rollouts in Ray actors against the same rollouts in this process, and the
cost of sending a map to an actor.

Run: .venv/bin/python benchmarks/bench_ray.py [--envs 256] [--steps 400] [--actors 1,2]

A rollout is `steps` steps of a navigation vector environment of `envs`
robots (autoreset, a fixed policy computed inside the loop). In process it
runs with one thread; each actor has num_cpus=1, so Ray gives it one thread
too. Printed: robot-steps per second of wall time in total, and per CPU-second
(the process's CPU time: what a CPU of the cluster buys), for the actors
against in-process. The in-process rollouts run between the actors' rounds
(so that both meet the same machine) and the ratios are taken per round.
Ray starts here on the loopback address.
"""

import argparse
import os
import pickle
import statistics
import time
from pathlib import Path

os.environ.setdefault("RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER", "0")  # a local Ray on 127.0.0.1

import numpy as np  # noqa: E402
import ray  # noqa: E402

import sorvat  # noqa: E402
from sorvat.envs import NavigationVectorEnv  # noqa: E402
from sorvat.worlds import world_map  # noqa: E402


def rollout(env, steps, seed):
    """Runs the rollout; returns (robot-steps, wall seconds, CPU seconds)."""
    obs, _ = env.reset(seed=seed)
    beams = env.beams
    t0, c0 = time.perf_counter(), time.process_time()
    for _ in range(steps):
        goal = obs[:, beams:beams + 3]
        ahead = obs[:, beams // 2 - 4:beams // 2 + 4].min(axis=1)
        actions = np.column_stack([np.clip(ahead - 0.3, 0.0, 1.0), 1.5 * goal[:, 2]]).astype(np.float32)
        obs, *_ = env.step(actions)
    return env.num_envs * steps, time.perf_counter() - t0, time.process_time() - c0


@ray.remote(num_cpus=1)
class Roller:
    def __init__(self, m, envs):
        self.env = NavigationVectorEnv(envs, maps=m)

    def run(self, steps, seed):
        return rollout(self.env, steps, seed) + (sorvat.get_num_threads(),)

    def width(self, m):
        return m.width()

    def nothing(self, _):
        return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--envs", type=int, default=256)
    ap.add_argument("--steps", type=int, default=400)
    ap.add_argument("--actors", default="1,2")
    ap.add_argument("--repeats", type=int, default=5)
    args = ap.parse_args()
    m = world_map("floor_plan")

    sorvat.set_num_threads(1)
    env = NavigationVectorEnv(args.envs, maps=m)
    rollout(env, 5, 0)  # warm
    print(f"{os.cpu_count()} CPUs; rollouts of {args.steps} steps x {args.envs} robots; in-process rollouts "
          f"(one thread) interleaved with the actors' rounds, ratios per round")

    # Workers start in this folder, not the driver's: run from the repository's
    # root, the source folder sorvat/ would hide the installed package.
    ray.init(include_dashboard=False, logging_level="ERROR", log_to_driver=False,
             runtime_env={"working_dir": str(Path(__file__).resolve().parent)})
    ref = ray.put(m)
    for k in map(int, args.actors.split(",")):
        actors = [Roller.remote(ref, args.envs) for _ in range(k)]
        ray.get([a.run.remote(5, 0) for a in actors])  # started and warm
        total_ratio, cpu_ratio, local_walls, local_cpus = [], [], [], []
        for r in range(args.repeats):
            s_local, w_local, c_local = rollout(env, args.steps, 100 * r)  # between the actors' rounds
            local_walls.append(s_local / w_local)
            local_cpus.append(s_local / c_local)
            t0 = time.perf_counter()
            results = ray.get([a.run.remote(args.steps, 100 * r + j) for j, a in enumerate(actors)])
            wall = time.perf_counter() - t0
            total_ratio.append(sum(s for s, *_ in results) / wall / local_walls[-1])
            cpu_ratio.append(statistics.fmean(s / c for s, _, c, _ in results) / local_cpus[-1])
        threads = {t for *_, t in ray.get([a.run.remote(1, 0) for a in actors])}
        cpu = statistics.median(cpu_ratio)
        print(f"{k} actor(s) ({threads} thread each): per CPU-second {cpu:.2f} x in-process "
              f"(rounds {min(cpu_ratio):.2f}..{max(cpu_ratio):.2f}; aim >= 0.9: "
              f"{'met' if cpu >= 0.9 else 'NOT met'}); in total {statistics.median(total_ratio):.2f} x in-process; "
              f"in process {statistics.median(local_walls):,.0f} robot-steps/s, "
              f"{statistics.median(local_cpus):,.0f} per CPU-second")
        for a in actors:
            ray.kill(a)

    blob = pickle.dumps(m)
    t_dump = min(_timed(lambda: pickle.dumps(m)) for _ in range(5))
    t_load = min(_timed(lambda: pickle.loads(blob)) for _ in range(5))
    a = Roller.remote(m, 1)
    ray.get(a.nothing.remote(0))
    empty = statistics.median(_timed(lambda: ray.get(a.nothing.remote(0))) for _ in range(20))
    shipped = statistics.median(_timed(lambda: ray.get(a.width.remote(m))) for _ in range(20))
    stored = ray.put(m)
    by_ref = statistics.median(_timed(lambda: ray.get(a.width.remote(stored))) for _ in range(20))
    print(f"\nShipping the {m.width()} x {m.height()} floor plan: pickled {len(blob) / 1e3:.0f} kB, "
          f"dumps {t_dump * 1e3:.2f} ms, loads {t_load * 1e3:.2f} ms (skip field rebuilt)")
    print(f"actor call: empty {empty * 1e3:.2f} ms, with the map as argument {shipped * 1e3:.2f} ms, "
          f"with a stored map (ray.put) {by_ref * 1e3:.2f} ms")
    ray.shutdown()


def _timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


if __name__ == "__main__":
    main()
