#!/bin/sh
# The larger coverage study of the uncertainty intervals (the test suite runs
# a small one): 400 synthetic data sets, 200 replicates each by default.
# Usage: bench/bootstrap_coverage.sh [build dir] [sets] [replicates] [threads]
set -eu
build=${1:-build}
uptime
exec /usr/bin/time -f "cpu: %U s user, %S s sys, %e s elapsed" \
  "$build/bench/bootstrap_coverage" "${2:-400}" "${3:-200}" "${4:-0}"
