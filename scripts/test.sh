#!/usr/bin/env bash
# Builds everything and runs every test: the C++ tests (CTest) and the Python
# tests (pytest). Fails when either fails. Skipped tests are counted, with
# their reasons, at the end of each part.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

build_native
install_module

export HALVANE_BUILD_DIR="$ROOT/build"
if [[ -f "$ROOT/scripts/test_env.sh" ]]; then
  source "$ROOT/scripts/test_env.sh" || exit 1
fi

status=0
echo "[test] C++ tests"
ctest_log="$ROOT/build/ctest.log"
(cd "$ROOT/build" && ctest --output-on-failure -j "$JOBS") 2>&1 | tee "$ctest_log" || status=1
# CTest marks a GTEST_SKIP as "Skipped" without its message; name the tests
# and, for the embedding model's, the reason.
skipped="$(grep -E '^[[:space:]]*[0-9]+ - .* \(Skipped\)$' "$ctest_log" | sed -E 's/^[[:space:]]*[0-9]+ - //; s/ \(Skipped\)$//' || true)"
if [[ -n "$skipped" ]]; then
  echo "[test] $(wc -l <<<"$skipped") C++ tests skipped: $(tr '\n' ' ' <<<"$skipped")"
  [[ -n "${HALVANE_TEST_MODEL_SKIP_REASON:-}" ]] &&
    echo "[test] the embedding model is unavailable: $HALVANE_TEST_MODEL_SKIP_REASON"
else
  echo "[test] no C++ test skipped"
fi
echo "[test] Python tests"
(cd "$ROOT" && "$VENV/bin/python" -m pytest -q tests/python) || status=1
exit $status
