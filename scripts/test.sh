#!/usr/bin/env bash
# Set-up as scripts/setup.sh, then every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cd build
ctest --output-on-failure -j"$(nproc)" --timeout 300
