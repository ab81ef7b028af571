#!/usr/bin/env bash
# The serve command: installs what the build needs, builds qzsftps-serve and
# runs it in the folder it was started from, with the arguments given (none:
# share the current folder).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
. "$repo/scripts/deps.sh"
qz_install_deps
cmake -S "$repo" -B "$repo/build/release" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
if ! cmake --build "$repo/build/release" -j "$(nproc 2>/dev/null || echo 2)" --target qzsftps-serve >/dev/null 2>&1; then
  echo "qzsftps-serve: not yet available"
  exit 1
fi
exec "$repo/build/release/qzsftps-serve" "$@"
