#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. INKWRIGHT_JOBS sets how many jobs build
# and test at once (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh
cd build
ctest --output-on-failure --parallel "${INKWRIGHT_JOBS:-$(nproc)}" --timeout 600
