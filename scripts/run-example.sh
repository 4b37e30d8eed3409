#!/usr/bin/env bash
# The main job from a fresh machine: installs what Kvorn needs, builds it,
# and fits one of the example titrations, writing its report.
#
#   bash scripts/run-example.sh [EXAMPLE] [REPORT.xlsx]
#
# EXAMPLE is a folder under examples/ (default host_guest_1to1); the report
# goes to REPORT.xlsx (default EXAMPLE.xlsx in the current folder). The
# summary (termination message, criterion, refined log constants with their
# standard deviations) is printed on stdout.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
example="${1:-host_guest_1to1}"
report="${2:-$example.xlsx}"

task="$here/examples/$example/task.json"
if [ ! -f "$task" ]; then
  echo "run-example: no example named '$example' (expected $task)" >&2
  exit 2
fi

KVORN_TARGET=kvorn "$here/scripts/setup.sh" >&2
build="${KVORN_BUILD_DIR:-$here/build}"
"$build/kvorn" run "$task" -o "$report"
echo "Report written to $report" >&2
