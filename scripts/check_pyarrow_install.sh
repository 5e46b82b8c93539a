#!/usr/bin/env bash
# What a user who installs the project next to another pyarrow gets, end to
# end with two pyarrow releases (slow: builds the module twice, in isolated
# and in non-isolated builds; not part of scripts/test.sh):
#  1. a venv with an older pyarrow, then `pip install .` (isolated build, which
#     takes the newest pyarrow): pip must bring pyarrow to the build's series
#     and `import halvane_db` must work;
#  2. pyarrow downgraded afterwards: `import halvane_db` must be an
#     ImportError naming both releases, never a loader error;
#  3. `pip install --no-build-isolation .` in that venv: built against the
#     older pyarrow, required as such, and importable.
# Usage: bash scripts/check_pyarrow_install.sh [OLDER_PYARROW_SPEC]
# (default: the newest release below the major version of the project venv's).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

newest_major="$("$VENV/bin/python" -c 'import pyarrow; print(pyarrow.__version__.split(".")[0])')"
older_spec="${1:-pyarrow<$newest_major}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
env_dir="$work/venv"
py="$env_dir/bin/python"
# A build folder of its own, so the project's build/pip-* stays as it is.
build_dir="$ROOT/build/pyarrow-check/{wheel_tag}"

say() { echo "[pyarrow-check] $*"; }
pa_version() { "$py" -c 'import importlib.metadata as m; print(m.version("pyarrow"))'; }
try_import() { (cd "$work" && "$py" -c 'import halvane_db; print(halvane_db.__version__)' 2>&1); }

python3 -m venv "$env_dir"
"$py" -m pip install -q --upgrade pip
"$py" -m pip install -q "$older_spec"
older="$(pa_version)"
say "venv with pyarrow $older"

say "1. pip install . (isolated build)"
"$py" -m pip install -q --config-settings=build-dir="$build_dir-isolated" "$ROOT"
after="$(pa_version)"
requires="$("$py" -c 'import importlib.metadata as m; print(m.requires("halvane_db")[0])')"
say "   pyarrow $older -> $after; the wheel requires $requires"
[[ "$after" != "$older" ]] || { say "FAILED: pip kept pyarrow $older"; exit 1; }
out="$(try_import)" || { say "FAILED: import after install: $out"; exit 1; }
say "   import halvane_db: $out"

say "2. pyarrow $older again (downgraded after the install)"
"$py" -m pip install -q "pyarrow==$older" 2>/dev/null || true
if out="$(try_import)"; then say "FAILED: import worked with pyarrow $older: $out"; exit 1; fi
last="$(tail -1 <<<"$out")"
say "   $last"
[[ "$last" == ImportError:* && "$last" == *"pyarrow $after"* && "$last" == *"pyarrow $older"* ]] ||
  { say "FAILED: not an ImportError naming both releases"; exit 1; }

say "3. pip install --no-build-isolation . against pyarrow $older"
"$py" -m pip install -q "scikit-build-core>=1.2" "cmake>=3.24" ninja
"$py" -m pip install -q --no-build-isolation --force-reinstall --no-deps \
  --config-settings=build-dir="$build_dir-local" "$ROOT"
requires="$("$py" -c 'import importlib.metadata as m; print(m.requires("halvane_db")[0])')"
out="$(try_import)" || { say "FAILED: import of the module built against $older: $out"; exit 1; }
say "   requires $requires; import halvane_db: $out"
[[ "$requires" == "pyarrow==${older%.*}.*" ]] || { say "FAILED: requirement $requires"; exit 1; }
say "passed"
