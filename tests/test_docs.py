"""The documentation site: it builds with warnings as errors (broken internal
links, a gallery that leaves out an example, a docstring that does not
render), its Python blocks run, and a page shows its API table in a browser."""

import ast
import re
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

pytest.importorskip("sphinx", reason="the docs need Sphinx (pip install '.[docs]')")
pytest.importorskip("myst_parser", reason="the docs need myst-parser (pip install '.[docs]')")
pytest.importorskip("furo", reason="the docs need the Furo theme (pip install '.[docs]')")

DOCS = Path(__file__).resolve().parent.parent / "docs"


def sphinx(builder, out, tmp_path):
    """Runs sphinx-build from outside the source tree (so that the installed
    package is the one documented); returns its output."""
    result = subprocess.run(
        [sys.executable, "-m", "sphinx", "-E", "-W", "--keep-going", "-q", "-b", builder, str(DOCS), str(out)],
        cwd=tmp_path, capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, f"sphinx-build -b {builder} failed:\n{result.stdout}\n{result.stderr}"
    return result.stdout + result.stderr


@pytest.fixture(scope="module")
def html(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("docs")
    sphinx("html", tmp / "html", tmp)
    return tmp / "html"


def test_site_builds_with_every_page_reference_and_picture(html):
    for page in ["index", "getting-started", "gallery", "api", "api/core", "api/envs", "guide/racing",
                 "guide/gpu", "development"]:
        assert (html / f"{page}.html").is_file(), page
    core = (html / "api" / "core.html").read_text()
    # signatures from the type stubs, nanobind's static methods among them
    assert re.search(r'id="sorvat\.Map\.load_image".*?resolution', core, re.S)
    assert re.search(r'id="sorvat\.DiffDriveCircleBatchSim\.step".*?NDArray', core, re.S)
    envs = (html / "api" / "envs.html").read_text()
    assert re.search(r'id="sorvat\.envs\.RacingVectorEnv".*?cars_per_race', envs, re.S)
    gallery = (html / "gallery.html").read_text()
    for picture in ["demo_floor_plan.png", "mppi.png", "race.png", "train_ppo.png"]:
        assert picture in gallery and (html / "_images" / picture).is_file()


def test_every_python_block_is_a_doctest_and_they_pass(tmp_path):
    blocks = []
    for page in DOCS.rglob("*.md"):
        text = page.read_text()
        assert not re.search(r"^\s*```(python|py)\s*$", text, re.M), \
            f"{page}: a plain Python block; make it a testcode block so that it runs"
        for indent, body in re.findall(r"^( *)```\{test(?:code|setup)\}\n(.*?)^ *```", text, re.M | re.S):
            code = "\n".join(line[len(indent):] for line in body.splitlines() if not line.lstrip().startswith(":"))
            blocks.append((page, code))
    assert len(blocks) >= 8
    for page, code in blocks:  # the skipped ones (no GPU, no PyTorch here) at least compile
        ast.parse(code, str(page))
    out = sphinx("doctest", tmp_path / "doctest", tmp_path)
    summary = (tmp_path / "doctest" / "output.txt").read_text()
    assert "0 failures in tests" in summary and "0 failures in setup code" in summary, out + summary


def test_readme_example_runs(monkeypatch):
    readme = (DOCS.parent / "README.md").read_text()
    blocks = re.findall(r"^```python\n(.*?)^```", readme, re.M | re.S)
    assert blocks
    monkeypatch.chdir(DOCS.parent)  # its map path is the repository's
    for code in blocks:
        namespace = {}
        exec(compile(code, "README.md", "exec"), namespace)
        assert namespace["scan"].max() > 0


def text_bands_and_rules(png):
    """The lines of text and the table rules (light grey lines across most of
    the content column) of a screenshot of a page."""
    from PIL import Image

    grey = np.asarray(Image.open(png).convert("L")).astype(int)
    content = grey[:, int(grey.shape[1] * 0.3):int(grey.shape[1] * 0.9)]
    text = (content < 140).sum(1) > 3
    rule = ((content > 200) & (content < 245)).mean(1) > 0.5
    starts = lambda rows: int(np.count_nonzero(rows[1:] & ~rows[:-1]))
    return starts(text), starts(rule)


@pytest.mark.skipif(shutil.which("chromium") is None, reason="no headless Chromium (Debian: apt-get install chromium)")
def test_api_page_shows_its_table_in_a_browser(html, tmp_path):
    def screenshot(page):
        png = tmp_path / (page.replace("/", "_") + ".png")
        subprocess.run(["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                        "--window-size=1280,1600", f"--screenshot={png}", (html / page).as_uri()],
                       capture_output=True, timeout=180, cwd=tmp_path)
        assert png.is_file(), f"Chromium wrote no screenshot of {page}"
        return text_bands_and_rules(png)

    bands, rules = screenshot("api.html")
    assert bands >= 30 and rules >= 15, (bands, rules)  # the table's rows, drawn
    bands, rules = screenshot("search.html")  # control: a page without a table
    assert rules < 5, (bands, rules)
