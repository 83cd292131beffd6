"""The wheel against the build from source: range scans (Mrays/s on one
worker, 1024 poses x 1080 beams) of the two installs, measured in child
processes that alternate round by round, so that both meet the same machine.

Run after the test command (which builds the wheel into build/wheel-check):

    .venv/bin/python benchmarks/bench_wheel.py [WHEEL_PYTHON]

WHEEL_PYTHON defaults to build/wheel-check/venv/bin/python (Pillow is
installed there if missing). Prints each install's median and the ratio per
map; the aim is the wheel within 3 % of the source build.
"""

import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np
from PIL import Image

import bench_range as b

ROOT = Path(__file__).resolve().parent.parent
ROUNDS = 7


def main():
    wheel = sys.argv[1] if len(sys.argv) > 1 else str(ROOT / "build" / "wheel-check" / "venv" / "bin" / "python")
    if subprocess.run([wheel, "-c", "import PIL"], capture_output=True).returncode != 0:
        subprocess.run([wheel, "-m", "pip", "install", "-q", "pillow"], check=True)
    targets = {}
    for label, python in [("source", sys.executable), ("wheel", wheel)]:
        targets[label] = subprocess.run([python, "-c", "import sorvat; print(sorvat.simd_target())"], cwd="/",
                                        capture_output=True, text=True, check=True).stdout.strip()
    print(f"source build ({targets['source']}) against the wheel ({targets['wheel']}), "
          f"{ROUNDS} alternating rounds, one worker each")
    rng = np.random.default_rng(0)
    with tempfile.TemporaryDirectory() as tmp:
        for name, img, rmax in [("floor plan 600 x 600, rmax 10 m", b.floor_plan_600(), 10.0),
                                ("open map 2000 x 2000, rmax 30 m", b.open_2000(rng), 30.0)]:
            path = str(Path(tmp) / "map.png")
            Image.fromarray(img).save(path)
            seed = int(rng.integers(1 << 30))
            got = {"source": [], "wheel": []}
            for r in range(ROUNDS):
                order = ["source", "wheel"] if r % 2 == 0 else ["wheel", "source"]
                for label in order:
                    got[label].append(b.one_core(path, rmax, seed, sys.executable if label == "source" else wheel))
            src, whl = statistics.median(got["source"]), statistics.median(got["wheel"])
            ratios = [w / s for w, s in zip(got["wheel"], got["source"])]
            print(f"  {name}: source {src:6.1f} Mrays/s, wheel {whl:6.1f} Mrays/s, "
                  f"wheel/source {whl / src:.3f} (per round {min(ratios):.2f}..{max(ratios):.2f})")


if __name__ == "__main__":
    main()
