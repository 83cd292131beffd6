"""Shared fixtures: the backend modules and small maps drawn by the tests."""

import importlib

import numpy as np
import pytest
from PIL import Image


def _backends():
    mods = [importlib.import_module("sorvat._native_host")]
    try:
        mods.append(importlib.import_module("sorvat._native_gpu"))
    except ImportError:
        pass
    return mods


@pytest.fixture(params=_backends(), ids=lambda m: m.__name__.rsplit(".", 1)[-1])
def native(request):
    """Each extension module that was built (the GPU one only where it exists)."""
    return request.param


@pytest.fixture
def host():
    return importlib.import_module("sorvat._native_host")


@pytest.fixture
def write_image(tmp_path):
    """write_image(pixels, name) saves a uint8 array (H x W or H x W x C) as an image file."""

    def write(pixels, name="map.png"):
        pixels = np.asarray(pixels, dtype=np.uint8)
        path = tmp_path / name
        Image.fromarray(pixels).save(path)
        return str(path)

    return write


@pytest.fixture
def grid_map(host, write_image):
    """grid_map(states, scale, origin) loads a map whose cell (i, j) holds states[j][i].

    states is given with row 0 (smallest y) first, as get_occupancy returns it;
    1 = occupied, 0 = unknown, -1 = free.
    """

    def make(states, scale=1.0, origin=(0.0, 0.0), max_d=None):
        states = np.asarray(states)
        grey = np.select([states > 0, states == 0], [0, 128], 255).astype(np.uint8)
        path = write_image(grey[::-1], f"grid_{abs(hash(states.tobytes()))}.png")
        m = host.Map.load_image(path, scale, origin[0], origin[1], 0.0)
        if max_d is not None:
            m.update_dist(max_d)
        return m

    return make
