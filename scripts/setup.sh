#!/usr/bin/env bash
# Installs everything orvale needs to build, run and test on a fresh Debian 12 machine.
# Safe to run again: apt skips what is already there; npm ci installs the frontend's packages
# afresh each time.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

apt_packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost-dev libboost-stacktrace-dev
  libssl-dev openssl zlib1g-dev uuid-dev
  nlohmann-json3-dev libyaml-dev libcli11-dev
  libspdlog-dev libfmt-dev
  libturbojpeg0-dev libdc1394-dev
  libroscpp-dev libsensor-msgs-dev libstd-msgs-dev
  python3-rosmaster python3-rospy python3-std-msgs python3-sensor-msgs python3-yaml
  clang libclang-rt-14-dev clang-format
  chromium fonts-roboto-unhinted fonts-material-design-icons-iconfont python3-fonttools
)
# Node.js may already come from another packaging that bundles npm; take Debian's only when absent.
command -v node >/dev/null 2>&1 || apt_packages+=(nodejs)
command -v npm >/dev/null 2>&1 || apt_packages+=(npm)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The web frontend's build and browser-test tools come from the npm registry.
if [ -f "$here/frontend/package.json" ]; then
  (cd "$here/frontend" && if [ -f package-lock.json ]; then npm ci --no-audit --no-fund; else npm install --no-audit --no-fund; fi)
fi
