"""The installed typed stubs describe the installed module."""

import subprocess
import sys
from pathlib import Path

import sorvat


def test_installed_stubs_match_module(tmp_path):
    pkg = Path(sorvat.__file__).parent
    installed = pkg / "_native_host"
    assert (pkg / "py.typed").exists()
    subprocess.run([sys.executable, "-m", "nanobind.stubgen", "-q", "-r", "-m", "sorvat._native_host",
                    "-O", str(tmp_path)], check=True, cwd=tmp_path)
    fresh = tmp_path / "_native_host"
    names = sorted(p.name for p in fresh.glob("*.pyi"))
    assert names == ["__init__.pyi", "collision.pyi", "dynamics.pyi"]
    for name in names:
        assert (installed / name).read_text() == (fresh / name).read_text(), name
    text = (installed / "__init__.pyi").read_text()
    assert "map_collection: MapCollection, base_seed: int = 0, mask: object | None = None" in text
