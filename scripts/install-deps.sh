#!/bin/bash
# Installs the Debian packages that the build, the tests, the benchmarks and
# the demo need. Skips what is present; runs apt-get update once when needed.
set -euo pipefail

PACKAGES=(
  build-essential cmake
  qt6-base-dev libgl-dev
  libssl-dev zlib1g-dev openssl
  clang libclang-rt-14-dev
  curl python3 xvfb xauth
  xdotool imagemagick
  nginx sudo
  # The peers of the bundle benchmark.
  pigz
  # Peak memory of one process: a test and the benchmarks.
  time
  # The proxy program alone: the package "tinyproxy" adds a system service,
  # which the tests do not want and a machine without one cannot start.
  tinyproxy-bin
  # On most desktops: with it the wizard's X windows get other ids, and the
  # picture check must meet the machine a desktop user has.
  dbus-x11
  # The C shells, which read the start-up line the installation adds.
  tcsh csh
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
