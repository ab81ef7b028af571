#!/usr/bin/env bash
# Builds every fuzz/fuzz_*.cpp target with clang, libFuzzer, AddressSanitizer
# and UndefinedBehaviorSanitizer (in build/fuzz) and runs each one for a
# bounded time on a work copy of its seed corpus (fuzz/corpus/<target>/ is
# copied to fuzz/corpus-work/<target>/, which is not committed).
#
#   fuzz/run.sh [-j N] [-m] [seconds-per-target] [target...]
#
#   -j N  run up to N targets at once (default 1: one after the other). Each
#         target is one process on one core.
#   -m    afterwards, merge each target's work corpus into fuzz/corpus/<target>/
#         (libFuzzer -merge=1 on edges alone, -use_counters=0): of the inputs
#         that reach code the corpus does not reach yet, the 40 that add the
#         most edges are copied (QZ_FUZZ_KEEP sets another number).
#
# Default: 60 seconds for every target. A crash, leak, sanitizer report or
# time-out leaves its input in fuzz/corpus-work/artifacts/<target>/ and makes
# the script exit 1 after the remaining targets have run; 2 means it could
# not build or was called wrongly. Every target's figures (runs, exec/s, cov,
# ft, corpus) are printed at the end and its log is in
# fuzz/corpus-work/<target>.log. Not run by CI.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: fuzz/run.sh [-j N] [-m] [seconds-per-target] [target...]" >&2
  exit 2
}

par=1
merge=0
keep=${QZ_FUZZ_KEEP:-40}
while [ $# -gt 0 ]; do
  case $1 in
    -j) [ $# -ge 2 ] || usage; par=$2; shift 2;;
    -j*) par=${1#-j}; shift;;
    -m) merge=1; shift;;
    -*) usage;;
    *) break;;
  esac
done
case $par in ''|*[!0-9]*|0) usage;; esac
case $keep in ''|*[!0-9]*) usage;; esac

secs=${1:-60}
[ $# -gt 0 ] && shift
case $secs in ''|*[!0-9]*) usage;; esac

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
# -fsanitize=fuzzer-no-link in CMAKE_*_FLAGS reaches every object of the
# engine and the SFTP service (each carries its own coverage counters); the
# targets themselves link with -fsanitize=fuzzer (fuzz/CMakeLists.txt).
if ! cmake -S . -B build/fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
     -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQZ_FUZZ=ON -DQZ_TESTS=OFF -DQZ_BENCH=OFF \
     -DQZ_SANITIZE=address,undefined \
     -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null ||
   ! cmake --build build/fuzz -j "$jobs" --target "${targets[@]}"; then
  echo "fuzz: build failed" >&2
  exit 2
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
mkdir -p fuzz/corpus-work

# One target: fresh work corpus from the seeds, a bounded run, the verdict in
# fuzz/corpus-work/<target>.rc (0 ok).
run_one() {
  local t=$1 work=fuzz/corpus-work/$1 art=fuzz/corpus-work/artifacts/$1
  rm -rf "$work" "fuzz/corpus-work/$t.rc"
  mkdir -p "$work" "$art"
  if [ -d "fuzz/corpus/$t" ]; then
    cp -R "fuzz/corpus/$t/." "$work/"
  fi
  # libFuzzer stops itself after max_total_time; the outer timeout is the
  # backstop should a single input hang past the per-input limit.
  local rc=0
  timeout --signal=KILL $((secs + 120)) "build/fuzz/fuzz/$t" \
    -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$art/" "$work" > "fuzz/corpus-work/$t.log" 2>&1 || rc=$?
  echo "$rc" > "fuzz/corpus-work/$t.rc"
}

# "runs exec/s cov ft corpus-files" from a finished log.
figures() {
  local log=fuzz/corpus-work/$1.log line runs eps
  line=$(grep -E '^#[0-9]+[[:space:]]+(DONE|pulse|NEW|REDUCE|INITED)' "$log" | tail -n 1 || true)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  eps=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  printf 'runs=%s exec/s=%s cov=%s ft=%s corpus=%s' "${runs:-?}" "${eps:-?}" \
    "$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$line")" \
    "$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$line")" \
    "$(ls "fuzz/corpus-work/$1" | wc -l)"
}

echo "fuzz: ${#targets[@]} targets, ${secs}s each, $par at a time"
running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge "$par" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  echo "fuzz: $t for ${secs}s"
  run_one "$t" &
  running=$((running + 1))
done
wait || true

failed=()
for t in "${targets[@]}"; do
  rc=$(cat "fuzz/corpus-work/$t.rc" 2>/dev/null || echo 99)
  if [ "$rc" = 0 ]; then
    echo "fuzz: $t ok: $(figures "$t")"
  else
    echo "fuzz: $t FAILED (status $rc), see fuzz/corpus-work/$t.log and fuzz/corpus-work/artifacts/$t/" >&2
    tail -n 30 "fuzz/corpus-work/$t.log" >&2 || true
    failed+=("$t")
  fi
done

if [ "$merge" = 1 ]; then
  for t in "${targets[@]}"; do
    mkdir -p "fuzz/corpus/$t"
    before=$(ls "fuzz/corpus/$t" | wc -l)
    # Merged into a scratch copy; only the $keep inputs that add the most
    # edges beyond the committed corpus are kept, so it stays small.
    scratch=$(mktemp -d)
    cp -R "fuzz/corpus/$t/." "$scratch/"
    if timeout --signal=KILL 600 "build/fuzz/fuzz/$t" -merge=1 -use_counters=0 -timeout=10 -rss_limit_mb=2048 \
         -merge_control_file="$scratch.ctl" "$scratch" "fuzz/corpus-work/$t" > "fuzz/corpus-work/$t.merge.log" 2>&1; then
      awk 'NR == 1 { n = $1 } NR == 2 { first = $1 } NR > 2 && NR <= n + 2 { f[NR - 3] = $0 }
           /^COV / && $2 >= first && NF > 2 { print NF - 2, f[$2] }' "$scratch.ctl" |
        sort -rn | head -n "$keep" | cut -d' ' -f2- |
        while read -r f; do cp "$f" "fuzz/corpus/$t/"; done || true
    else
      echo "fuzz: merge of $t failed, see fuzz/corpus-work/$t.merge.log" >&2
    fi
    rm -rf "$scratch" "$scratch.ctl"
    echo "fuzz: $t corpus $before -> $(ls "fuzz/corpus/$t" | wc -l) files"
  done
fi

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: all ${#targets[@]} targets ran ${secs}s without a finding"
