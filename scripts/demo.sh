#!/usr/bin/env bash
# Sets up, then runs the demo: vehicles driving on a shipped map.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
.venv/bin/python examples/demo.py "$@"
