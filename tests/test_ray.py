"""sorvat on a Ray cluster made in the test: two nodes of one CPU each (on
this machine's loopback address), a pickled map through the object store,
pools on both nodes giving the in-process results bit for bit, and a vector
environment built by id in a fresh worker process."""

import os
import sys
from pathlib import Path

import numpy as np
import pytest

# Every node on the loopback address: Ray otherwise resolves 127.0.0.1 to the
# machine's network address. Read when ray is imported, and inherited by the
# processes it starts.
os.environ.setdefault("RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER", "0")
ray = pytest.importorskip("ray")
from ray.cluster_utils import Cluster  # noqa: E402

import sorvat  # noqa: E402
from sorvat.worlds import world_map  # noqa: E402

F = np.float32
ENV_ID = "sorvat.envs:sorvat/Navigation-v0"


@pytest.fixture(scope="module")
def cluster():
    c = Cluster(initialize_head=True, head_node_args={
        "num_cpus": 1, "resources": {"node_a": 1}, "include_dashboard": False})
    c.add_node(num_cpus=1, resources={"node_b": 1})
    c.wait_for_nodes()
    ray.cloudpickle.register_pickle_by_value(sys.modules[__name__])  # workers cannot import this file
    # Workers start in the examples folder: the repository root holds the
    # package's source folder, which would shadow the installed package.
    ray.init(address=c.address, runtime_env={"working_dir": str(Path(__file__).parent.parent / "examples")},
             logging_level="ERROR", log_to_driver=False)
    yield c
    ray.shutdown()
    c.shutdown()


def fleet_results(m, n=96, beams=120):
    """Scans and collision flags of a seeded fleet of polygon cars on map m."""
    rng = np.random.default_rng(5)
    dyn = sorvat.dynamics.Bicycle()
    dyn.v_max = 4.0
    poly = sorvat.collision.Polygon()
    poly.set_polygon([0.25, -0.15, -0.15], [0.0, 0.12, -0.12])
    pool = sorvat.BicyclePolyBatchSim(n, dyn, poly)
    pool.set_map(m)
    states = np.zeros((n, 5), F)
    states[:, 0] = rng.uniform(0, m.width() * m.scale(), n)
    states[:, 1] = rng.uniform(0, m.height() * m.scale(), n)
    states[:, 2] = rng.uniform(-3, 3, n)
    pool.set_state(states)
    pool.step(rng.normal(0, 2, (n, 2)).astype(F), 0.1)
    scan, hits = np.zeros((n, beams), F), np.zeros(n, bool)
    pool.get_range(scan, beams, 4.5, 6.0)
    pool.collided(hits)
    return scan, hits


@ray.remote(num_cpus=1)
class Fleet:
    def run(self, m):
        return fleet_results(m), ray.get_runtime_context().get_node_id(), sorvat.get_num_threads()


@ray.remote(num_cpus=1)
def env_observations(seed):
    import gymnasium

    env = gymnasium.make_vec(ENV_ID, num_envs=8, vectorization_mode="vector_entry_point", maps="floor_plan")
    obs, _ = env.reset(seed=seed)
    obs2, reward, *_ = env.step(np.tile(F([0.5, 0.3]), (8, 1)))
    return obs, obs2, reward, "sorvat.envs" in sys.modules


def test_pools_on_two_nodes_match_in_process(cluster):
    m = world_map("floor_plan")
    m.update_dist(0.75)
    ref = ray.put(m)  # pickled once into the object store
    fleets = [Fleet.options(resources={node: 0.01}).remote() for node in ("node_a", "node_b")]
    want = fleet_results(m)
    results = ray.get([f.run.remote(ref) for f in fleets])
    assert len({node for _, node, _ in results}) == 2  # placed apart
    for (scan, hits), _, threads in results:
        assert threads == 1  # Ray sets OMP_NUM_THREADS to the actor's CPUs
        np.testing.assert_array_equal(scan, want[0])
        np.testing.assert_array_equal(hits, want[1])


def test_environment_by_id_in_a_fresh_worker(cluster):
    import gymnasium

    env = gymnasium.make_vec(ENV_ID, num_envs=8, vectorization_mode="vector_entry_point", maps="floor_plan")
    obs, _ = env.reset(seed=21)
    obs2, reward, *_ = env.step(np.tile(F([0.5, 0.3]), (8, 1)))
    got = ray.get(env_observations.options(resources={"node_b": 0.01}).remote(21))
    for a, b in zip(got[:3], (obs, obs2, reward)):
        np.testing.assert_array_equal(a, b)
    assert got[3]  # the id's module part imported sorvat.envs in the worker


def test_every_node_runs_the_driver_build_and_another_build_is_named(cluster):
    import sorvat.cluster

    found = sorvat.cluster.check_builds()
    assert len(found) == 2 and set(found.values()) == {sorvat.build_identity()}
    with pytest.raises(RuntimeError, match=r"check_builds: 127\.0\.0\.1 \(\w+\) runs sorvat .*; 127\.0\.0\.1 "
                                           r"\(\w+\) runs sorvat .*, where sorvat 0\.0\.0 \(elsewhere\) is expected: "
                                           r"install the driver's wheel on every node"):
        sorvat.cluster.check_builds(expected="sorvat 0.0.0 (elsewhere)")


def test_rollout_example_runs_on_the_cluster(cluster):
    sys.path.insert(0, str(Path(__file__).parent.parent / "examples"))
    try:
        import ray_rollouts

        lines = []
        curve = ray_rollouts.run(actors=2, generations=1, population=4, episodes=2, max_steps=20,
                                 log=lines.append)
    finally:
        sys.path.pop(0)
    assert len(curve) == 1 and np.isfinite(curve[0][1:]).all()
    assert any("in total" in line for line in lines)


def test_tune_example_trials_give_the_in_process_curves(cluster, tmp_path):
    """Ray Tune over population and sigma, a trial per worker on the two
    nodes: each trial's reports are the curve train_navigation.train gives
    in process for its configuration."""
    pytest.importorskip("ray.tune", reason="Ray Tune's dependencies (pip install 'ray[tune]')")
    sys.path.insert(0, str(Path(__file__).parent.parent / "examples"))
    try:
        import train_navigation
        import tune_navigation

        results = tune_navigation.run(samples=2, generations=2, episodes=2, max_steps=20, populations=(4, 6),
                                      storage=str(tmp_path), verbose=0)
        assert len(results) == 2 and not results.errors
        for r in results:
            c = r.config
            assert c["population"] in (4, 6) and 0.1 <= c["sigma"] <= 1.0
            _, curve = train_navigation.train(c["generations"], c["population"], c["episodes"], c["max_steps"],
                                              c["seed"], log=lambda line: None, sigma=c["sigma"])
            reported = r.metrics_dataframe
            assert list(reported["policy_return"]) == [policy for _, _, policy in curve[:len(reported)]]
        assert results.get_best_result().metrics["policy_return"] == max(r.metrics["policy_return"] for r in results)
    finally:
        sys.path.pop(0)


@ray.remote
def load_missing_picture(path):
    try:
        sorvat.Map.load_image(path, 0.05, 0.0, 0.0, 0.0)
    except FileNotFoundError as e:
        return type(e).__name__, str(e), isinstance(e, RuntimeError)
    return None


def test_missing_map_file_on_a_worker_names_the_node(cluster):
    got = ray.get(load_missing_picture.options(resources={"node_b": 0.01}).remote("/nowhere/map.png"))
    name, text, old_kind = got
    assert name == "MapFileNotFoundError" and old_kind
    assert text.startswith("stb_image failed: /nowhere/map.png - can't fopen")
    assert "(on the Ray worker of node " in text
    # in the driver: the same error without a node
    with pytest.raises(FileNotFoundError) as e:
        sorvat.Map.load_image("/nowhere/map.png", 0.05, 0.0, 0.0, 0.0)
    assert "Ray worker" not in str(e.value)


@ray.remote
def import_from_source_folder(folder):
    """Imports sorvat as a worker started in the repository's root would: the
    folder's sorvat/ (Python sources only) first on the path."""
    saved_path, saved = list(sys.path), {k: v for k, v in sys.modules.items() if k.split(".")[0] == "sorvat"}
    for k in saved:
        del sys.modules[k]
    sys.path.insert(0, folder)
    try:
        import sorvat  # noqa: F401
    except ImportError as e:
        return str(e)
    finally:
        sys.path[:] = saved_path
        for k in [k for k in sys.modules if k.split(".")[0] == "sorvat"]:
            del sys.modules[k]
        sys.modules.update(saved)
    return None


def test_source_folder_on_a_worker_is_named_as_such(cluster, tmp_path):
    (tmp_path / "sorvat").mkdir()
    (tmp_path / "sorvat" / "__init__.py").write_text(Path(sorvat.__file__).read_text())
    text = ray.get(import_from_source_folder.remote(str(tmp_path)))
    assert text is not None and "on a Ray worker" in text and "working_dir" in text


LOST_NODE = """
import os, sys, threading
os.environ.setdefault("RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER", "0")
import ray
from ray.cluster_utils import Cluster
sys.path.insert(0, sys.argv[1])
import ray_rollouts
c = Cluster(initialize_head=True, head_node_args={"num_cpus": 1, "include_dashboard": False})
second = c.add_node(num_cpus=1)
c.wait_for_nodes()
ray.init(address=c.address, runtime_env={"working_dir": sys.argv[1]}, logging_level="ERROR", log_to_driver=False)
lines = []
def lose_a_node(line):
    lines.append(line)
    if line.startswith("generation") and len(lines) == 1:
        threading.Thread(target=c.remove_node, args=(second,)).start()
try:
    ray_rollouts.run(actors=2, generations=50, population=4, episodes=2, max_steps=20, log=lose_a_node, stall=5.0)
    print("finished")
except RuntimeError as e:
    print("stopped:", e)
ray.shutdown()
c.shutdown()
"""


def test_rollout_example_says_when_a_lost_node_leaves_no_room_for_its_actors():
    """One of two one-CPU nodes is lost mid-run with nowhere for its actor to
    restart: the example stops with what is missing instead of waiting for
    ever."""
    import subprocess

    examples = str(Path(__file__).parent.parent / "examples")
    done = subprocess.run([sys.executable, "-c", LOST_NODE, examples], capture_output=True, text=True, timeout=300,
                          cwd="/")
    assert done.returncode == 0, done.stderr[-3000:]
    assert "stopped: no result for 5 s: the cluster has 1 CPUs for 2 actors" in done.stdout, done.stdout
    assert "constructor arguments in the object store" not in done.stderr  # Ray's warning that restarts may fail


def test_rollout_example_survives_a_killed_actor(cluster):
    """The actors' processes killed between two generations (as a lost node
    kills them): the actors are restarted, their evaluations run again, and
    the curve is the one of a run without the loss."""
    import signal
    import subprocess

    sys.path.insert(0, str(Path(__file__).parent.parent / "examples"))
    try:
        import ray_rollouts

        settings = dict(actors=2, generations=3, population=4, episodes=2, max_steps=20)
        calm = ray_rollouts.run(**settings, log=lambda line: None)
        killed = []

        def kill_after_the_first_generation(line):
            if line.startswith("generation") and not killed:
                pids = subprocess.run(["pgrep", "-f", "ray::Rollouts"], capture_output=True, text=True).stdout.split()
                assert pids, "no actor process found"
                for pid in pids:  # every actor's, so that this run's are among them
                    os.kill(int(pid), signal.SIGKILL)
                killed.extend(pids)

        lost = ray_rollouts.run(**settings, log=kill_after_the_first_generation)
    finally:
        sys.path.pop(0)
    assert killed
    assert len(lost) == len(calm) == 3
    for a, b in zip(calm, lost):
        np.testing.assert_array_equal(np.asarray(a, float), np.asarray(b, float))
