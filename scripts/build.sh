#!/usr/bin/env bash
# Configures and builds everything (libraries, tests, benchmarks) into ./build. With
# ORVALE_WERROR=1 (as CI runs it) every compiler warning fails the build.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${ORVALE_BUILD_DIR:-build}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_COMPILE_WARNING_AS_ERROR="$([ "${ORVALE_WERROR:-0}" = 1 ] && echo ON || echo OFF)"
cmake --build "$build" -j "$(nproc)"
