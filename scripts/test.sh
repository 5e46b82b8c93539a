#!/usr/bin/env bash
# Builds everything and runs every test: the C++ tests (CTest) and the Python
# tests (pytest). Fails when either fails.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

build_native
install_module

export HALVANE_BUILD_DIR="$ROOT/build"
[[ -f "$ROOT/scripts/test_env.sh" ]] && source "$ROOT/scripts/test_env.sh"

status=0
echo "[test] C++ tests"
(cd "$ROOT/build" && ctest --output-on-failure -j "$JOBS") || status=1
echo "[test] Python tests"
(cd "$ROOT" && "$VENV/bin/python" -m pytest -q tests/python) || status=1
exit $status
