#!/usr/bin/env bash
# Runs the benchmarks (not part of `make test`).
set -euo pipefail
cd "$(dirname "$0")/.."
python3 bench/run.py "$@"
