#!/usr/bin/env bash
# Builds the host and the tests of unauthenticated peers in a Debug build with
# AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/, configured with
# -DLSRV_SANITIZE=ON) and runs the stress of connections reopened as the server closes them
# for longer than the ordinary suite does (which runs it for a few seconds):
#
#   bash scripts/stress.sh [seconds, default 300]
#
# A use of a handler after its close, or any other fault the sanitizers see, ends the host
# with its report on the test's output, and the test fails.
set -uo pipefail
cd "$(dirname "$0")/.."
RUN_SECONDS=${1:-300}
LAUNCHER=""
command -v ccache > /dev/null 2>&1 && LAUNCHER="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache"
echo "stress: building build-asan/ (Debug, AddressSanitizer and UndefinedBehaviorSanitizer)"
# shellcheck disable=SC2086
if ! cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DLSRV_SANITIZE=ON $LAUNCHER > build-asan.log 2>&1 ||
   ! cmake --build build-asan -j"${JOBS:-4}" --target integration_Unauthenticated >> build-asan.log 2>&1; then
  tail -n 80 build-asan.log
  echo "stress: the build failed"
  exit 1
fi
# Leaks are the fuzz targets' to find; a stop by SIGTERM leaves the process's singletons.
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
echo "stress: ${RUN_SECONDS}s of connections reopened as they close"
LSRV_STRESS_SECONDS="$RUN_SECONDS" build-asan/bin/integration_Unauthenticated --gtest_filter='*ReopenedAsTheyClose*'
