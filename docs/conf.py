# The documentation site: Sphinx with MyST pages and the Furo theme. The API
# reference is read from the installed package (its docstrings, and for the
# compiled modules the signatures of their type stubs); the gallery from
# examples/. Every Python block of the guides is a doctest block, run by
# `sphinx-build -b doctest` (the test command does both builds, warnings as
# errors).
import os
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(Path(__file__).resolve().parent / "_ext"))
# The installed package, not the source folder's sorvat/ (which has no
# compiled modules): the repository's root must not come first on the path.
sys.path = [p for p in sys.path if Path(p or ".").resolve() != ROOT]

project = "sorvat"
author = "the sorvat developers"
copyright = "2026, the sorvat developers"

extensions = [
    "myst_parser",
    "sphinx.ext.autodoc",
    "sphinx.ext.autosummary",
    "sphinx.ext.doctest",
    "sphinx.ext.mathjax",
    "stub_signatures",
    "gallery",
]
myst_enable_extensions = ["colon_fence", "deflist"]
myst_heading_anchors = 3
source_suffix = {".md": "markdown"}
exclude_patterns = ["_build", "Thumbs.db", ".DS_Store"]
html_theme = "furo"
html_title = "sorvat"
html_static_path = []

autodoc_default_options = {"members": True, "show-inheritance": False}
# Gymnasium's and PettingZoo's own docstrings are theirs to document, not ours.
autodoc_inherit_docstrings = False
autodoc_member_order = "bysource"
autodoc_typehints = "signature"
autosummary_generate = False
nitpicky = False

# Doctest blocks run from the repository's root (the shipped maps' paths are
# relative to it), on the CPU backend, with numpy and sorvat imported.
# Blocks that need what a machine may lack (a GPU, PyTorch, Stable-Baselines3,
# a Ray cluster) say so with :skipif: over these flags.
doctest_global_setup = f"""
import importlib.util, os
os.chdir({str(ROOT)!r})
import numpy as np
import sorvat
have = lambda name: importlib.util.find_spec(name) is not None
try:
    sorvat.backend("gpu")
    have_gpu = True
except RuntimeError:
    have_gpu = False
"""
doctest_test_doctest_blocks = ""
autodoc_mock_imports = ["stable_baselines3"]  # the SB3 adapter documents without SB3
