#!/usr/bin/env bash
# Installs what the build, the tests and the example need: Debian packages
# (when missing) and the project's virtual environment in .venv.
# Sourced by scripts/test.sh and scripts/run_example.sh.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="$ROOT/.venv"

APT_PACKAGES=(
  build-essential
  pkg-config
  ccache
  ninja-build
  liblz4-dev
  libxxhash-dev
  libssl-dev
  zlib1g-dev
  libdeflate-dev
  libonig-dev
  libutf8proc-dev
  libicu-dev
  libtomlplusplus-dev
  libeigen3-dev
  libopenblas-dev
  libcurl4-openssl-dev
  libsqlite3-dev
  libsimdjson-dev
  libgtest-dev
  libgmock-dev
)

PIP_PACKAGES=(
  "scikit-build-core>=1.2"
  "cmake>=3.24"
  ninja
  pytest
  numpy
  "pyarrow>=15"
  # The reference tokenizer of the tokenizer tests; its 1.0 release reworked
  # the Python bindings (no enable_truncation, among others).
  "tokenizers<1"
  mypy
)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "[setup] installing Debian packages: ${missing[*]}"
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

if [[ ! -x "$VENV/bin/python" ]]; then
  echo "[setup] creating $VENV"
  python3 -m venv "$VENV"
fi
stamp="$VENV/.halvane-pip-stamp"
want="$(printf '%s\n' "${PIP_PACKAGES[@]}" | sha256sum | cut -d' ' -f1)"
if [[ ! -f "$stamp" || "$(cat "$stamp")" != "$want" ]]; then
  echo "[setup] installing Python packages"
  "$VENV/bin/python" -m pip install -q --upgrade pip
  "$VENV/bin/python" -m pip install -q "${PIP_PACKAGES[@]}"
  echo "$want" > "$stamp"
fi

export PATH="$VENV/bin:$PATH"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/halvane-ccache}"
# Paths below the checkout are hashed relative to it, so clones and worktrees
# in other folders share the cache.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$ROOT}"
JOBS="${HALVANE_JOBS:-$(nproc)}"
export CMAKE_BUILD_PARALLEL_LEVEL="$JOBS"

# Builds and installs the extension module into the venv.
install_module() {
  echo "[setup] building the halvane_db module"
  (cd "$ROOT" && "$VENV/bin/python" -m pip install -q --no-build-isolation .)
}

# Configures and builds the engine, the C++ tests and the benchmarks in build/.
build_native() {
  cmake -S "$ROOT" -B "$ROOT/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DHALVANE_BUILD_PYTHON=OFF -DHALVANE_BUILD_TESTS=ON -DHALVANE_BUILD_BENCH=ON >/dev/null
  cmake --build "$ROOT/build"
}
