"""The installed typed stubs describe the installed modules."""

import importlib
import subprocess
import sys
from pathlib import Path

import pytest

import sorvat


def built_modules():
    names = ["_native_host"]
    try:
        importlib.import_module("sorvat._native_gpu")
        names.append("_native_gpu")
    except ImportError:
        pass
    return names


@pytest.mark.parametrize("module", built_modules())
def test_installed_stubs_match_module(tmp_path, module):
    pkg = Path(sorvat.__file__).parent
    installed = pkg / module
    assert (pkg / "py.typed").exists()
    subprocess.run([sys.executable, "-m", "nanobind.stubgen", "-q", "-r", "-m", f"sorvat.{module}",
                    "-O", str(tmp_path)], check=True, cwd=tmp_path)
    fresh = tmp_path / module
    names = sorted(p.name for p in fresh.glob("*.pyi"))
    assert names == ["__init__.pyi", "collision.pyi", "dynamics.pyi"]
    for name in names:
        assert (installed / name).read_text() == (fresh / name).read_text(), name
    text = (installed / "__init__.pyi").read_text()
    assert "map_collection: MapCollection, base_seed: int = 0, mask: object | None = None" in text
