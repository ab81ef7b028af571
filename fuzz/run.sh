#!/usr/bin/env bash
# Builds every fuzz/fuzz_*.cpp target with clang, libFuzzer, AddressSanitizer
# and UndefinedBehaviorSanitizer (in build/fuzz) and runs each one for a
# bounded time on a work copy of its seed corpus (fuzz/corpus/<target>/ is
# copied to fuzz/corpus-work/<target>/, which is not committed).
#
#   fuzz/run.sh [seconds-per-target] [target...]
#
# Default: 60 seconds for every target. A crash, leak, sanitizer report or
# time-out leaves its input in fuzz/corpus-work/artifacts/<target>/ and makes
# the script exit non-zero after the remaining targets have run. Not run by CI.
set -euo pipefail
cd "$(dirname "$0")/.."

secs=${1:-60}
[ $# -gt 0 ] && shift
case $secs in ''|*[!0-9]*) echo "usage: fuzz/run.sh [seconds-per-target] [target...]" >&2; exit 2;; esac

if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz: clang++ not found (apt-get install clang)" >&2
  exit 2
fi

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for src in fuzz/fuzz_*.cpp; do
    [ -e "$src" ] && targets+=("$(basename "$src" .cpp)")
  done
fi
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no fuzz/fuzz_*.cpp targets" >&2
  exit 2
fi

jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 8 ] && jobs=8
cmake -S . -B build/fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQZ_FUZZ=ON -DQZ_TESTS=OFF -DQZ_BENCH=OFF \
  -DQZ_SANITIZE=address,undefined \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
cmake --build build/fuzz -j "$jobs" --target "${targets[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
failed=()
for t in "${targets[@]}"; do
  work=fuzz/corpus-work/$t
  art=fuzz/corpus-work/artifacts/$t
  rm -rf "$work"
  mkdir -p "$work" "$art"
  if [ -d "fuzz/corpus/$t" ]; then
    cp -R "fuzz/corpus/$t/." "$work/"
  fi
  echo "fuzz: $t for ${secs}s"
  # libFuzzer stops itself after max_total_time; the outer timeout is the
  # backstop should a single input hang past the per-input limit.
  if timeout --signal=KILL $((secs + 120)) "build/fuzz/fuzz/$t" \
       -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="$art/" "$work" > "fuzz/corpus-work/$t.log" 2>&1; then
    echo "fuzz: $t ok ($(grep -c . "fuzz/corpus-work/$t.log") log lines, $(ls "$work" | wc -l) corpus files)"
  else
    echo "fuzz: $t FAILED, see fuzz/corpus-work/$t.log and $art/" >&2
    tail -n 30 "fuzz/corpus-work/$t.log" >&2 || true
    failed+=("$t")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: all ${#targets[@]} targets ran ${secs}s without a finding"
