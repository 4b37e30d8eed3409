#!/usr/bin/env bash
# Sets up from a fresh machine and runs the whole suite twice: in the
# optimised build (build/) and under AddressSanitizer and
# UndefinedBehaviorSanitizer (build-asan/).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="$(nproc)"

echo "== optimised build" >&2
KVORN_BUILD_DIR="$here/build" "$here/scripts/setup.sh"
ctest --test-dir "$here/build" --output-on-failure -j "$jobs"

echo "== sanitizer build" >&2
KVORN_BUILD_DIR="$here/build-asan" "$here/scripts/setup.sh" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVORN_SANITIZE=ON
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir "$here/build-asan" --output-on-failure -j "$jobs"
