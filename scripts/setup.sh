#!/usr/bin/env bash
# Installs what Kvorn needs from Debian's packages when it is missing, then
# configures and builds the optimised build in build/ (or $KVORN_BUILD_DIR).
# KVORN_TARGET names one target to build instead of everything (the main job
# needs only the program).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

packages=(cmake make g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev libxlsxwriter-dev
          zlib1g-dev nlohmann-json3-dev libcli11-dev libcsv-dev liblapack-dev binutils
          python3 python3-pytest python3-openpyxl python3-jsonschema clang libclang-rt-dev
          libreoffice-calc-nogui poppler-utils  # these two render workbooks in the tests
          python3-uno libreoffice-script-provider-python libreoffice-dev  # the Calc extension: UNO in Python, unoidl-write
          libcpp-httplib-dev python3-plotly  # the HTTP server of kvorn serve and its page's chart library
          chromium chromium-driver python3-selenium)  # the page's end-to-end test drives a headless browser
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}" >&2
  if [ "$(id -u)" -eq 0 ]; then
    sudo=""
  elif command -v sudo >/dev/null 2>&1; then
    sudo="sudo"
  else
    echo "setup: missing packages (${missing[*]}); run this script as root or install sudo" >&2
    exit 1
  fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

build="${KVORN_BUILD_DIR:-$here/build}"
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
cmake --build "$build" -j "$(nproc)" ${KVORN_TARGET:+--target "$KVORN_TARGET"}

# Offer to install the Calc extension for this user, only when someone is
# there to answer (never in CI, with KVORN_NO_EXTENSION_OFFER set, or with
# input or output redirected).
oxt="$build/kvorn.oxt"
if [ -f "$oxt" ] && [ -z "${CI:-}${KVORN_NO_EXTENSION_OFFER:-}" ] && [ -t 0 ] && [ -t 1 ] && [ "$(id -u)" -ne 0 ] && command -v unopkg >/dev/null 2>&1; then
  read -r -p "setup: install the Kvorn extension into your LibreOffice (unopkg add $oxt)? [y/N] " answer || answer=""
  case "$answer" in
    [yY]*) unopkg add --force "$oxt" && echo "setup: installed; restart LibreOffice to see the Kvorn menu" >&2 ;;
  esac
fi
