#!/usr/bin/env bash
# Builds the module and runs the quick-start example: an agent's memory
# session end to end.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

install_module
cd "$ROOT"
exec "$VENV/bin/python" examples/quickstart.py "$@"
