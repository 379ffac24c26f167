#!/usr/bin/env bash
# Builds, then runs every test with ctest. Arguments go to ctest, e.g. -L browser or -R Channel.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
cd "${ORVALE_BUILD_DIR:-build}"
ctest --output-on-failure -j "$(nproc)" --timeout 300 "$@"
