#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need (only those that are
# missing), then configures and builds everything into build/.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES="g++ cmake make pkg-config openssl libace-dev libace-ssl-dev libssl-dev libicu-dev
zlib1g-dev libdeflate-dev libsqlite3-dev libavahi-compat-libdnssd-dev libgtest-dev libgmock-dev snmp python3
avahi-daemon avahi-utils libcairo2-dev fonts-dejavu-core poppler-utils sqlite3"
missing=""
for p in $PACKAGES; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq $missing
fi

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo > build.log 2>&1 || { cat build.log; exit 1; }
cmake --build build -j"$(nproc)" >> build.log 2>&1 || { tail -n 80 build.log; exit 1; }
