#!/usr/bin/env bash
# Configures, builds and runs every test with ctest. Pass ctest options through, e.g. -L browser.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${ORVALE_BUILD_DIR:-build}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$(nproc)"
cd "$build"
ctest --output-on-failure -j "$(nproc)" --timeout 300 "$@"
