#!/usr/bin/env bash
# Runs every benchmark executable of the build and prints their `bench:` lines (and `skipped:`
# lines of sections they could not run), each under the name of the benchmark that printed it.
# The component benchmarks take under a minute each; bench_orvale (about three minutes),
# bench_frontdesk_hostile (about five) and bench_frontend_live_view (about two) take longer,
# about a quarter of an hour in all. --quick leaves those three out.
#
#   scripts/bench.sh [--quick] [BUILD_DIR]      (default build directory: ./build)
#
# Each benchmark's standard error is kept in a temporary directory of this run, named when a
# benchmark fails.
set -euo pipefail
cd "$(dirname "$0")/.."
quick=0
build=""
for arg in "$@"; do
  case "$arg" in
    --quick) quick=1 ;;
    -h|--help) sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "bench.sh: unknown option '$arg' (see --help)" >&2; exit 2 ;;
    *)
      if [ -n "$build" ]; then
        echo "bench.sh: more than one build directory given" >&2
        exit 2
      fi
      build="$arg"
      ;;
  esac
done
build="${build:-${ORVALE_BUILD_DIR:-build}}"
if [ ! -d "$build" ]; then
  echo "no build directory '$build': run scripts/build.sh first" >&2
  exit 1
fi
long_benches=" bench_orvale bench_frontdesk_hostile bench_frontend_live_view "
logs=$(mktemp -d "${TMPDIR:-/tmp}/orvale-bench-sh.XXXXXX")
status=0
while IFS= read -r exe; do
  name=$(basename "$exe")
  if [ "$quick" = 1 ] && [[ "$long_benches" == *" $name "* ]]; then
    continue
  fi
  echo "== $name"
  # A bench that cannot run a section (no chromium, say) says so on a "skipped:" line.
  if ! "$exe" 2>"$logs/$name.stderr" | grep -E '^(bench|skipped):'; then
    echo "$name failed or printed no figures (stderr in $logs/$name.stderr)" >&2
    status=1
  fi
done < <(find "$build" -type f -name 'bench_*' -perm -u+x | sort)
# The standard errors are kept only when they tell of a failure.
if [ "$status" = 0 ]; then
  rm -rf "$logs"
fi
exit $status
