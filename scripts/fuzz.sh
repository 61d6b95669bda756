#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz/ (AddressSanitizer, Undefined-
# BehaviorSanitizer and LeakSanitizer on every target) and runs each from its committed
# corpus for a bounded time. A crash, a leak, a hang past the target's time-out or a
# broken reply fails the run; the input that did it is kept in build-fuzz/artifacts/.
#
#   bash scripts/fuzz.sh [seconds per target, default 60; 0 only builds] [target...]
#
# The mutations follow a fixed seed (FUZZ_SEED, default 1), so that a run in CI repeats the
# inputs a run here tried; FUZZ_SEED=0 lets libFuzzer pick one, for exploring.
#
# Without clang, or with a clang that has no libFuzzer, it says so and succeeds: the
# corpora are still replayed by the tests of the ordinary build.
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
SECONDS_EACH=${1:-60}
shift || true
WANTED="$*"

if ! command -v clang++ > /dev/null 2>&1 || ! command -v clang > /dev/null 2>&1; then
  echo "fuzz: no clang on this machine; the fuzz targets are not built"
  exit 0
fi
probe=$(mktemp -d)
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' > "$probe/p.cpp"
if ! clang++ -fsanitize=fuzzer,address,undefined "$probe/p.cpp" -o "$probe/p" > /dev/null 2>&1; then
  rm -rf "$probe"
  echo "fuzz: this clang cannot build libFuzzer targets; the fuzz targets are not built"
  exit 0
fi
rm -rf "$probe"

LAUNCHER=""
command -v ccache > /dev/null 2>&1 && LAUNCHER="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache"
echo "fuzz: building the fuzz targets with $(clang++ --version | head -n 1)"
if ! CXX=clang++ CC=clang cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLSRV_FUZZ=ON $LAUNCHER \
     > build-fuzz.log 2>&1 ||
   ! cmake --build build-fuzz -j"$(nproc)" --target fuzzers >> build-fuzz.log 2>&1; then
  tail -n 80 build-fuzz.log
  echo "fuzz: the fuzz targets did not build"
  exit 1
fi

[ "$SECONDS_EACH" = "0" ] && exit 0
ARTIFACTS="$ROOT/build-fuzz/artifacts"
export LSAN_OPTIONS="suppressions=$ROOT/tests/fuzz/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
mkdir -p "$ARTIFACTS"
failed=0
while IFS='|' read -r target corpus options; do
  [ -n "$target" ] || continue
  if [ -n "$WANTED" ] && [[ " $WANTED " != *" $target "* ]]; then continue; fi
  work=$(mktemp -d)
  echo "fuzz: $target for ${SECONDS_EACH}s from $(ls "$corpus" | wc -l) committed inputs"
  # New inputs go to the scratch folder, never into the committed corpus; paths are
  # absolute because a target may change its working folder.
  # shellcheck disable=SC2086
  if ! "$ROOT/build-fuzz/bin/$target" -max_total_time="$SECONDS_EACH" -seed="${FUZZ_SEED:-1}" -print_final_stats=1 \
       -artifact_prefix="$ARTIFACTS/$target-" $options "$work" "$corpus" > "$ARTIFACTS/$target.log" 2>&1; then
    tail -n 60 "$ARTIFACTS/$target.log"
    echo "fuzz: $target FAILED; the input is in $ARTIFACTS"
    failed=1
  else
    grep -E "^stat::number_of_executed_units|^stat::new_units_added" "$ARTIFACTS/$target.log" | sed "s/^/fuzz: $target /"
  fi
  rm -rf "$work"
done < build-fuzz/fuzz_targets.txt
exit $failed
