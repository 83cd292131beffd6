"""Map ownership: a map lives while a Python handle, a collection or a pool
refers to it, and its memory goes back after the last of these goes."""

import subprocess
import sys

import numpy as np
import pytest

F = np.float32
MB = 2**20


def rss_mb():
    import resource

    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize() / MB


@pytest.fixture
def big_map_file(write_image):
    """A 1000 x 1000 picture: about 9 MB per loaded map."""
    pixels = np.full((1000, 1000), 255, np.uint8)
    pixels[::50, :] = 0
    return write_image(pixels, "big.png")


def grows_by(fn, rounds=30):
    """Resident memory gained over `rounds` calls of fn, after two warm-up calls."""
    fn()
    fn()
    before = rss_mb()
    for _ in range(rounds):
        fn()
    return rss_mb() - before


def test_dropped_maps_and_copies_are_freed(native, big_map_file):
    pool = native.DiffDriveCircleBatchSim(1)
    pool.set_map(native.Map.load_image(big_map_file, 0.05, 0, 0, 0))

    def load_and_drop():
        native.Map.load_image(big_map_file, 0.05, 0, 0, 0).width()

    assert grows_by(load_and_drop) < 60  # 270 MB if loaded maps stayed
    assert grows_by(lambda: pool.get_map_single(0).width()) < 60


def test_pools_and_collections_release_the_maps_they_no_longer_use(native, big_map_file):
    pool = native.DiffDriveCircleBatchSim(8)

    def attach_new_map():
        pool.set_map(native.Map.load_image(big_map_file, 0.05, 0, 0, 0))  # the handle goes at once

    assert grows_by(attach_new_map) < 60

    def draw_from_new_collection():
        c = native.MapCollection(3)
        for _ in range(2):
            c.add_map(native.Map.load_image(big_map_file, 0.05, 0, 0, 0))
        pool.sample_map_from_collection(c, 7)

    assert grows_by(draw_from_new_collection, rounds=15) < 60

    def pool_with_a_map():
        p = native.DiffDriveCircleBatchSim(2)
        p.set_map(native.Map.load_image(big_map_file, 0.05, 0, 0, 0))

    assert grows_by(pool_with_a_map) < 60


def test_maps_stay_usable_while_anything_refers_to_them(native, grid_map):
    states = -np.ones((6, 10), int)
    states[:, 7] = 1
    m = grid_map(states, max_d=3.0)
    want = m.get_dist()
    pool = native.DiffDriveCircleBatchSim(2)
    pool.set_map(m)
    c = native.MapCollection()
    c.add_map(m)
    del m  # the pool and the collection still hold it
    pool.set_state(F([[1, 2, 0], [2, 3, 0]]))
    scan = np.zeros((2, 1), F)
    pool.get_range(scan, 1, 0.0, 20.0)
    assert scan[:, 0].tolist() == [6.0, 5.0]
    assert pool.get_map_single(1).get_dist() == want
    del pool  # the collection alone keeps it now
    other = native.DiffDriveCircleBatchSim(3)
    other.sample_map_from_collection(c, 5)
    del c  # and now the second pool
    other.set_state(F([[1, 2, 0]] * 3))
    scan = np.zeros((3, 1), F)
    other.get_range(scan, 1, 0.0, 20.0)
    assert scan[:, 0].tolist() == [6.0] * 3
    handle, _ = (c2 := native.MapCollection()).sample(1)  # an empty draw is an empty handle
    with pytest.raises(RuntimeError, match="Map handle is empty"):
        handle.width()


EXIT_WITH_LIVE_OBJECTS = """
import threading, time
import sorvat, sorvat.envs
from sorvat.worlds import world_map
m = world_map("floor_plan")
pool = sorvat.DiffDriveCircleBatchSim(8)
pool.set_map(m)
env = sorvat.envs.NavigationVectorEnv(4)
env.reset(seed=0)

def hold(p=sorvat.BicycleDynPolyBatchSim(4), c=sorvat.MapCollection(2)):
    while True:
        time.sleep(1)

threading.Thread(target=hold, daemon=True).start()
"""


def test_exit_with_objects_still_alive_prints_nothing():
    """A daemon thread still holding pools and maps at exit: nothing on stderr."""
    out = subprocess.run([sys.executable, "-c", EXIT_WITH_LIVE_OBJECTS], capture_output=True, text=True, cwd="/")
    assert out.returncode == 0
    assert out.stderr == ""
