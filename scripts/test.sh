#!/usr/bin/env bash
# Set-up as scripts/setup.sh, then every test, then the fuzz targets (built with clang when
# it is there) for FUZZ_SECONDS each (default 60; 0 skips them).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
(cd build && ctest --output-on-failure -j"$(nproc)" --timeout 300)
if [ "${FUZZ_SECONDS:-60}" != "0" ]; then
  bash scripts/fuzz.sh "${FUZZ_SECONDS:-60}"
fi
