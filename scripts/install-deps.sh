#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run.
# Idempotent: quiet and fast when everything is already present.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache lld pkg-config git openssl
  libboost-dev libboost-thread-dev libboost-filesystem-dev libboost-regex-dev
  libboost-date-time-dev libboost-system-dev libboost-program-options-dev
  libssl-dev libcurl4-openssl-dev libwebsocketpp-dev libjsoncpp-dev libmxml-dev
  libminizip-dev zlib1g-dev qt6-base-dev qt6-charts-dev libqt6opengl6-dev libxkbcommon-dev
  libgtest-dev libgmock-dev libbenchmark-dev clang clang-format xvfb xauth fonts-dejavu-core
  coturn iproute2 nftables conntrack ca-certificates
  chromium chromium-driver python3-selenium
)

missing=()
for pkg in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
