#!/usr/bin/env bash
# Runs every benchmark executable of the build and prints their `bench:` lines (and `skipped:`
# lines of sections they could not run), each under the name of the benchmark that printed it.
# Arguments: an optional build directory (default ./build).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-${ORVALE_BUILD_DIR:-build}}"
if [ ! -d "$build" ]; then
  echo "no build directory '$build': run scripts/build.sh first" >&2
  exit 1
fi
status=0
while IFS= read -r exe; do
  name=$(basename "$exe")
  echo "== $name"
  # A bench that cannot run a section (no chromium, say) says so on a "skipped:" line.
  if ! "$exe" 2>"/tmp/$name.stderr" | grep -E '^(bench|skipped):'; then
    echo "$name failed or printed no figures (stderr in /tmp/$name.stderr)" >&2
    status=1
  fi
done < <(find "$build" -type f -name 'bench_*' -perm -u+x | sort)
exit $status
