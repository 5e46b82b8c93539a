#!/usr/bin/env bash
# Builds the engine and the C++ tests with a sanitizer in build-asan/ or
# build-tsan/ and runs the tests there (CTest), e.g.
#   bash scripts/sanitize.sh address               # ASan+UBSan, every test
#   bash scripts/sanitize.sh thread -R 'WalBackgroundSync|Writer'
# Arguments after the kind go to ctest. HALVANE_JOBS bounds the build and the
# tests run at once (3 when unset: a sanitizer's test takes 2-5 times the
# memory and time of a plain one).
set -euo pipefail
kind="${1:-}"
case "$kind" in
  address) dir=build-asan ;;
  thread) dir=build-tsan ;;
  *) echo "usage: $0 address|thread [ctest arguments]" >&2; exit 2 ;;
esac
shift
export HALVANE_JOBS="${HALVANE_JOBS:-3}"
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cmake -S "$ROOT" -B "$ROOT/$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALVANE_SANITIZE="$kind" \
  -DHALVANE_BUILD_PYTHON=OFF -DHALVANE_BUILD_TESTS=ON -DHALVANE_BUILD_BENCH=OFF >/dev/null
cmake --build "$ROOT/$dir"
source "$ROOT/scripts/test_env.sh" || exit 1
cd "$ROOT/$dir" && ctest --output-on-failure -j "$JOBS" "$@"
