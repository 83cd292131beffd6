"""Navigation rollouts on Ray actors: the CMA-ES training of
train_navigation.py with its candidate evaluations spread over K actors.

Each actor owns one navigation vector environment (one sorvat pool) and runs
whole rollouts with the policy inside the actor; only the mean episode return
of each candidate comes back. Each actor loads the shipped world by its name
(the same bits everywhere; a ``Map`` also travels through Ray's object store,
see benchmarks/bench_ray.py); actor k seeds its episodes with base seed + k.
The same script runs on one machine (``ray.init()``) or on a cluster
(``--address auto`` on a node of it); it first checks that every node runs
the driver's build of sorvat (``sorvat.cluster.check_builds``).

It survives the loss of a node (or of an actor's process): the actors are
spread over the nodes and restarted elsewhere when theirs is lost
(``max_restarts=-1``), and an evaluation that was running is run again
(``max_task_retries=-1``). An evaluation depends only on its arguments (it
resets the environment with its seed), so the curve is the same as without
the loss: the actors' constructor arguments are plain values, which Ray keeps
for the restart. When a node is lost and no other has room for its actors, the run stops
after ``stall`` seconds without a result, saying what is missing.

Usage: .venv/bin/pip install "ray[default]" cma
       .venv/bin/python examples/ray_rollouts.py [--actors 2] [--generations 10] [--address auto]
"""

import argparse
import time
from pathlib import Path

import numpy as np
import ray

import sorvat.cluster
import train_navigation


@ray.remote(num_cpus=1, max_restarts=-1, max_task_retries=-1)
class Rollouts:
    """One vector environment of `candidates` x `episodes` robots on `m`."""

    def __init__(self, world, candidates, episodes, max_steps, rank, base_seed):
        # The map comes as a shipped world's name: plain arguments, which Ray
        # keeps for a restart (it warns that one whose arguments live in the
        # object store may fail).
        self.env = train_navigation.make_env(candidates, episodes, max_steps, maps=world)
        self.candidates, self.episodes = candidates, episodes
        self.seed = base_seed + rank
        self.robot_steps = 0
        env_step = self.env.step

        def counted_step(actions):  # counts the robot-steps the rollouts run
            self.robot_steps += self.env.num_envs
            return env_step(actions)

        self.env.step = counted_step

    def evaluate(self, params, seed):
        """Mean episode return of each row of params (at most `candidates`
        rows; missing rows are padded), robot-steps run, seconds taken."""
        count = len(params)
        padded = np.zeros((self.candidates, params.shape[1]))
        padded[:count] = params
        t0, before = time.perf_counter(), self.robot_steps
        fitness = train_navigation.evaluate(self.env, padded, self.episodes, self.seed + seed)
        return fitness[:count], self.robot_steps - before, time.perf_counter() - t0


def results(refs, actors, stall, log):
    """ray.get(refs), telling when no result has come for `stall` seconds:
    with fewer CPUs left in the cluster than the actors need (a node was
    lost and no other has room for its actors), a RuntimeError says what is
    missing; otherwise a line says what is awaited, and the wait goes on."""
    pending, done = list(refs), {}
    while pending:
        ready, pending = ray.wait(pending, num_returns=len(pending), timeout=stall)
        for ref in ready:
            done[ref] = ray.get(ref)
        if pending and not ready:
            cpus = ray.cluster_resources().get("CPU", 0)
            if cpus < actors:
                raise RuntimeError(f"no result for {stall:g} s: the cluster has {cpus:g} CPUs for {actors} actors "
                                   "of one CPU each (a node was lost?), so a lost actor cannot restart: add a node "
                                   "(ray start --address=<head-ip>:6379) or run with fewer actors")
            log(f"waiting for {len(pending)} evaluation(s) for {stall:g} s more (the cluster has {cpus:g} CPUs)")
    return [done[ref] for ref in refs]


def run(actors=2, generations=10, population=16, episodes=16, max_steps=250, seed=0, address=None,
        log=print, stall=120.0):
    """Trains with `actors` Ray actors (connecting to `address`, or starting a
    local Ray, unless Ray is already initialised); returns the reward curve.
    When no evaluation has finished for `stall` seconds and the cluster has
    fewer CPUs than actors (a node lost, none to take its actors), raises
    RuntimeError saying so instead of waiting for ever."""
    if not ray.is_initialized():
        # Workers run in this folder, where train_navigation.py is.
        ray.init(address=address, runtime_env={"working_dir": str(Path(__file__).parent)})
    sorvat.cluster.check_builds()  # a node with another build would change the curve without a word
    per_actor = -(-population // actors)
    pool = [Rollouts.options(scheduling_strategy="SPREAD").remote("floor_plan", per_actor, episodes, max_steps, rank,
                                                                  seed)
            for rank in range(actors)]
    busy, steps = np.zeros(actors), np.zeros(actors)

    def evaluator(params, s):
        chunks = [params[k * per_actor:(k + 1) * per_actor] for k in range(actors)]
        got = results([a.evaluate.remote(c, s) for a, c in zip(pool, chunks) if len(c)], actors, stall, log)
        for k, (_, robot_steps, seconds) in enumerate(got):
            steps[k] += robot_steps
            busy[k] += seconds
        return np.concatenate([f for f, _, _ in got])

    t0 = time.perf_counter()
    _, curve = train_navigation.train(generations, population, episodes, max_steps, seed, log, evaluator)
    wall = time.perf_counter() - t0
    for k in range(actors):
        log(f"actor {k}: {steps[k] / max(busy[k], 1e-9):,.0f} robot-steps/s while busy "
            f"({busy[k]:.1f} s of {wall:.1f} s)")
    log(f"in total: {steps.sum() / wall:,.0f} robot-steps/s over {actors} actors "
        f"({generations} generations in {wall:.1f} s)")
    for a in pool:
        ray.kill(a)
    return curve


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--actors", type=int, default=2)
    ap.add_argument("--generations", type=int, default=10)
    ap.add_argument("--population", type=int, default=16)
    ap.add_argument("--episodes", type=int, default=16)
    ap.add_argument("--address", default=None, help="a Ray cluster's address ('auto' on one of its nodes)")
    args = ap.parse_args()
    run(args.actors, args.generations, args.population, args.episodes, address=args.address)


if __name__ == "__main__":
    main()
