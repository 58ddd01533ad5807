#!/usr/bin/env bash
# Configures and builds Inkwright into ./build with all cores (or INKWRIGHT_JOBS jobs).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-RelWithDebInfo}" >/dev/null
cmake --build build --parallel "${INKWRIGHT_JOBS:-$(nproc)}"
