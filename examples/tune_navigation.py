"""Ray Tune over the CMA-ES training of train_navigation.py: which population
size and initial step size (sigma) learn the navigation task best.

Each trial trains in one Ray worker of one CPU (sorvat then steps with one
thread) and reports the return of CMA-ES's current mean policy after every
generation; Tune's ASHA scheduler stops the trials that trail the others.
Trials are seeded, so a trial's curve is the one train_navigation.train gives
in process for its configuration. The same script runs on one machine or on
a cluster (``--address auto`` on a node of it), after checking that every
node runs the driver's build of sorvat.

Usage: .venv/bin/pip install "ray[tune]" cma
       .venv/bin/python examples/tune_navigation.py [--samples 8] [--generations 15] [--address auto]
"""

import argparse
import tempfile
from pathlib import Path

import ray
from ray import tune
from ray.tune.schedulers import ASHAScheduler

import sorvat.cluster
import train_navigation


def trial(config):
    """One Tune trial: a CMA-ES run of the configuration, reporting each generation."""
    train_navigation.train(generations=config["generations"], population=config["population"],
                           episodes=config["episodes"], max_steps=config["max_steps"], seed=config["seed"],
                           sigma=config["sigma"], log=lambda line: None,
                           report=lambda g, mean, policy: tune.report({"policy_return": policy,
                                                                       "mean_return": mean, "generation": g}))


def run(samples=8, generations=15, episodes=8, max_steps=250, populations=(8, 16, 32), seed=0, address=None,
        storage=None, verbose=1):
    """Tunes population size and sigma; returns Tune's ResultGrid (its best
    result by the current mean policy's last return). verbose: Tune's status
    lines as the trials run (1), or none (0)."""
    if not ray.is_initialized():
        # Workers run in this folder, where train_navigation.py is.
        ray.init(address=address, runtime_env={"working_dir": str(Path(__file__).parent)})
    sorvat.cluster.check_builds()
    space = {"population": tune.choice(list(populations)), "sigma": tune.loguniform(0.1, 1.0),
             "generations": generations, "episodes": episodes, "max_steps": max_steps, "seed": seed}
    tuner = tune.Tuner(
        tune.with_resources(trial, {"cpu": 1}),
        param_space=space,
        tune_config=tune.TuneConfig(metric="policy_return", mode="max", num_samples=samples,
                                    scheduler=ASHAScheduler(max_t=generations, grace_period=max(1, generations // 4)),
                                    search_alg=tune.search.BasicVariantGenerator(random_state=seed)),
        run_config=tune.RunConfig(storage_path=storage or tempfile.mkdtemp(prefix="sorvat-tune-"), verbose=verbose),
    )
    return tuner.fit()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--samples", type=int, default=8)
    ap.add_argument("--generations", type=int, default=15)
    ap.add_argument("--episodes", type=int, default=8)
    ap.add_argument("--address", default=None, help="a Ray cluster's address (auto on a node of it)")
    args = ap.parse_args()
    results = run(args.samples, args.generations, args.episodes, address=args.address)
    for r in sorted(results, key=lambda r: -r.metrics["policy_return"]):
        c = r.config
        print(f"population {c['population']:3d}, sigma {c['sigma']:.3f}: current mean policy "
              f"{r.metrics['policy_return']:7.2f} after {r.metrics['generation'] + 1} generations")
    best = results.get_best_result()
    print(f"best: population {best.config['population']}, sigma {best.config['sigma']:.3f}")


if __name__ == "__main__":
    main()
