#!/usr/bin/env bash
# The serve command: installs what the build needs, builds qzsftps-serve and
# runs it in the folder it was started from, with the arguments given (none:
# share the current folder read-only on 127.0.0.1:2222; --help lists the
# options).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
. "$repo/scripts/deps.sh"
qz_install_deps
build="$repo/build/release"
log="$build/serve-build.log"
mkdir -p "$build"
if ! { cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
       cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target qzsftps-serve; } >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  echo "qzsftps-serve: the build failed (full log: $log)" >&2
  exit 1
fi
exec "$build/qzsftps-serve" "$@"
