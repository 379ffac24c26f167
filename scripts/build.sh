#!/usr/bin/env bash
# Configures and builds everything (libraries, tests, benchmarks) into ./build.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${ORVALE_BUILD_DIR:-build}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$(nproc)"
