"""The recipe that puts every node of a Ray cluster on the driver's build:
the job's runtime_env={"py_modules": [wheel], "pip": [...]}. Its workers
import sorvat from the wheel (not from what their node has installed), run
the environments with the pip packages, and report the driver's build. Needs
the wheel of this source tree: the test command's wheel stage runs it with
SORVAT_WHEEL set."""

import json
import os
import subprocess
import sys

import pytest

WHEEL = os.environ.get("SORVAT_WHEEL")
pytestmark = pytest.mark.skipif(not WHEEL, reason="SORVAT_WHEEL names no wheel of this build")

DRIVER = """
import json, sys
import ray, sorvat, sorvat.cluster

ray.init(include_dashboard=False, logging_level="ERROR", log_to_driver=False, num_cpus=2,
         runtime_env={"py_modules": [sys.argv[1]], "pip": ["gymnasium", "pillow"]})

@ray.remote
def worker():
    import sorvat, sorvat.envs
    env = sorvat.envs.NavigationVectorEnv(4, maps="floor_plan", beams=8)
    env.reset(seed=0)
    obs, *_ = env.step(env.action_space.sample())
    return {"file": sorvat.__file__, "identity": sorvat.build_identity(), "obs": list(obs.shape)}

out = ray.get(worker.remote())
out["nodes"] = sorvat.cluster.check_builds()
out["driver"] = {"file": sorvat.__file__, "identity": sorvat.build_identity()}
ray.shutdown()
print(json.dumps(out))
"""


def test_job_py_modules_put_the_workers_on_the_drivers_wheel(tmp_path):
    # Ray installs the wheel with the pip it finds on PATH: the environment's
    # own, as in an activated virtual environment
    env = dict(os.environ, PATH=os.path.dirname(sys.executable) + os.pathsep + os.environ.get("PATH", ""))
    run = subprocess.run([sys.executable, "-c", DRIVER, WHEEL], cwd=tmp_path, env=env, capture_output=True,
                         text=True, timeout=600)
    assert run.returncode == 0, run.stderr[-3000:]
    out = json.loads(run.stdout.strip().splitlines()[-1])
    wheel_name = os.path.basename(WHEEL)[:-len(".whl")]
    assert f"py_modules_files/{wheel_name}/sorvat/" in out["file"]  # the wheel's, not the node's install
    assert "site-packages" in out["driver"]["file"]
    assert out["identity"] == out["driver"]["identity"]
    assert set(out["nodes"].values()) == {out["driver"]["identity"]}
    assert out["obs"] == [4, 8 + 3 + 2]
