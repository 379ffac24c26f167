#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (./build-fuzz) and runs each over its seeds.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
#
# SECONDS per target (default 20, as CI runs them); all targets when none are named. Targets run
# niced, FUZZ_JOBS at a time (default 3). New inputs collect in build-fuzz/corpus/<target>
# (the checked-in seeds in fuzz/corpus/<target> stay as they are); a crash, leak, time-out or
# sanitizer report stops that target, leaves the input in build-fuzz/artifacts/<target>/ and makes
# the script fail. Such an input belongs in fuzz/corpus/<target>/ and in a regression test.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-20}"
shift || true
build="${ORVALE_FUZZ_BUILD_DIR:-build-fuzz}"
jobs="${FUZZ_JOBS:-3}"

launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORVALE_FUZZ=ON -DORVALE_BUILD_BENCH=OFF "${launcher[@]}" \
  -DCMAKE_COMPILE_WARNING_AS_ERROR="$([ "${ORVALE_WERROR:-0}" = 1 ] && echo ON || echo OFF)" >/dev/null
cmake --build "$build" --target fuzz_targets -j "${BUILD_JOBS:-$(nproc)}"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for d in fuzz/corpus/*/; do targets+=("$(basename "$d")"); done
fi

run_one() {
  local t="$1" corpus="$build/corpus/$1" artifacts="$build/artifacts/$1/"
  mkdir -p "$corpus" "$artifacts"
  # -timeout: one input may take at most FUZZ_TIMEOUT s (25; a busy machine stretches wall time); -rss_limit_mb: a reader must not grow beyond it.
  if nice -n 15 "$build/fuzz/$t" -max_total_time="$seconds" -timeout="${FUZZ_TIMEOUT:-25}" -rss_limit_mb=2048 \
       -close_fd_mask=2 -print_final_stats=1 -artifact_prefix="$artifacts" "$corpus" "fuzz/corpus/$t" \
       >"$build/fuzz-$t.log" 2>&1; then
    echo "fuzz: $t ok: $(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/fuzz-$t.log" | grep -o '[0-9]*$') executions"
  else
    echo "fuzz: $t FAILED; log in $build/fuzz-$t.log, input in $artifacts"
    tail -n 40 "$build/fuzz-$t.log"
    return 1
  fi
}

failed=0
pids=()
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 1; done
  run_one "$t" &
  pids+=($!)
done
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || failed=1
done
exit "$failed"
