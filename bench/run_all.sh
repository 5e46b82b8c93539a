#!/usr/bin/env bash
# Runs every benchmark. Each prints its own numbers and its ratio against the
# baseline it measures in the same run. Usage: bash bench/run_all.sh [name...]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/setup.sh"
[[ -f "$ROOT/bench/requirements.txt" ]] && "$VENV/bin/python" -m pip install -q -r "$ROOT/bench/requirements.txt"

build_native
install_module
export HALVANE_BUILD_DIR="$ROOT/build"

want=("$@")
selected() {
  ((${#want[@]} == 0)) && return 0
  local n
  for n in "${want[@]}"; do [[ "$1" == *"$n"* ]] && return 0; done
  return 1
}

for exe in "$ROOT"/build/bench/*_bench; do
  [[ -x "$exe" ]] || continue
  name="$(basename "$exe")"
  selected "$name" || continue
  echo "=== $name"
  "$exe"
done
for py in "$ROOT"/bench/*_bench.py; do
  [[ -f "$py" ]] || continue
  name="$(basename "$py" .py)"
  selected "$name" || continue
  echo "=== $name"
  "$VENV/bin/python" "$py"
done
