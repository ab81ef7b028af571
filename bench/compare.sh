#!/usr/bin/env bash
# compare.sh — qzsftps-serve side by side with a reference OpenSSH sshd
# (internal-sftp -R) on this machine: the same files, the same OpenSSH sftp
# client, the key exchange pinned, key-based login on both sides. Prints a
# table of ours / reference with medians of RUNS runs and writes it to
# docs/PERFORMANCE.md.
#
# The download rows of one cipher (ROOTS_ENTRY) also measure our other two
# kinds of root against the path root, in the same runs: the same file shared
# as a descriptor root (--root NAME=fd:N of qzsftps-serve) and served by a
# storage root whose open hands out the file (bench-storage-serve, a small
# host in bench/ with one cgroup of its own). Their ratio is to our path row.
#
# Usage: bash bench/compare.sh [--baseline]
#   --baseline   store this run as the "before" table (kept by later runs)
# Environment: RUNS (default 3, at least 3 for the document), BIG_MIB (1024),
# PAR_MIB (64), LAT_N (connections per latency run, 10), OUT (the document),
# QZSFTPS_SERVE (a prebuilt server; default: a Release build in
# build/compare-rel), QZ_STORAGE_SERVE (a prebuilt bench-storage-serve;
# default: the one built with the server, or found in bench/ beside a
# prebuilt one; without it the storage row is skipped), PARTS (which measurements: any of memory wakeups
# download setup listing parallel; default all of them — a narrower run
# prints only its rows and writes the document only to an OUT given).
#
# Server CPU is counted with one cpuacct cgroup per server (cgroup v1 at
# /sys/fs/cgroup/cpuacct, or QZ_CPUACCT; needs root): each listener is moved into its own
# group before it serves, so every process and thread it starts is counted,
# whether or not the listener reaps it. The groups are removed on exit. When
# they cannot be made, the listener's own /proc times (plus its reaped
# children's) are counted instead, and the output says so. The two servers'
# runs alternate (ours, reference, ours, ...) in every measurement, so a
# change of the machine's load falls on both.
#
# The set-up rows of the methods the system's OpenSSH lacks (and, for
# comparison, sntrup761 and curve25519 again) use the newest OpenSSH from the
# current Debian root that scripts/pqroot.sh makes (QZ_PQROOT, default
# /var/cache/qzsftps/pqroot): its sftp is the client for both servers and its
# sshd, run inside the root with chroot (own config, host key and port in a
# temporary folder below the root's /tmp, internal-sftp -R, key login as
# root), is the reference. Those rows need root and a complete, mounted root;
# without them they say why and are skipped.
#
# Everything it starts (all servers, every client) is stopped by PID on exit,
# also on Ctrl-C. It installs openssh-server when /usr/sbin/sshd is missing and
# creates /run/sshd (sshd's privilege separation folder) when that is missing;
# nothing else outside its temporary folders is changed. Loopback only.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
RUNS=${RUNS:-3}
BIG_MIB=${BIG_MIB:-1024}
PAR_MIB=${PAR_MIB:-64}
PAR_N=16
IDLE_N=16
LAT_N=${LAT_N:-10}
NFILES=10000
OUT_GIVEN=${OUT:+1}
OUT=${OUT:-$repo/docs/PERFORMANCE.md}
CLIENT_TIMEOUT=300     # seconds; every client run ends by itself
KEX_PIN=curve25519-sha256
MODE=latest
[ "${1:-}" = "--baseline" ] && MODE=baseline
PARTS=${PARTS:-memory wakeups download setup listing parallel}
want() { case " $PARTS " in *" $1 "*) return 0 ;; *) return 1 ;; esac; }

CIPHERS=(
  "chacha20-poly1305@openssh.com hmac-sha2-256-etm@openssh.com"
  "aes128-gcm@openssh.com hmac-sha2-256-etm@openssh.com"
  "aes256-gcm@openssh.com hmac-sha2-256-etm@openssh.com"
  "aes128-ctr hmac-sha2-256-etm@openssh.com"
  "aes256-ctr hmac-sha2-256"
)
# Set-up rows with the system's client against the system's sshd, then with
# the current root's client against the root's sshd.
KEXES=(curve25519-sha256 diffie-hellman-group14-sha256 diffie-hellman-group16-sha512
       sntrup761x25519-sha512 sntrup761x25519-sha512@openssh.com)
PQ_KEXES=(mlkem768x25519-sha256 sntrup761x25519-sha512 curve25519-sha256)
PAR_CIPHER=chacha20-poly1305@openssh.com   # the stock client's first choice
# The cipher of the root-kind rows: the cheapest, so that what a kind of root
# adds is the largest share of the server's CPU.
ROOTS_ENTRY="aes128-gcm@openssh.com hmac-sha2-256-etm@openssh.com"
ROOTS_TARGET=1.05
CPU_TARGET=0.30       # server CPU per GiB, AEAD suites
CPU_TARGET_CTR=0.40   # the same for the CTR + HMAC suites

say() { printf '%s\n' "$*" >&2; }
die() { say "compare: $*"; exit 1; }

# ---- set-up ------------------------------------------------------------------

. "$repo/scripts/deps.sh"
QZ_PACKAGES="cmake make g++ pkg-config libsodium-dev openssh-client python3"
qz_install_deps
if [ ! -x /usr/sbin/sshd ]; then
  sudo=""
  [ "$(id -u)" = 0 ] || sudo=sudo
  say "installing openssh-server (the reference server)"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq openssh-server >/dev/null
fi
if [ ! -d /run/sshd ]; then
  say "creating /run/sshd (sshd's privilege separation folder)"
  if [ "$(id -u)" = 0 ]; then mkdir -p /run/sshd; else sudo mkdir -p /run/sshd; fi
  chmod 755 /run/sshd 2>/dev/null || true
fi

SERVE=${QZSFTPS_SERVE:-}
STORE_SERVE=${QZ_STORAGE_SERVE:-}
if [ -z "$SERVE" ]; then
  build="$repo/build/compare-rel"
  say "building qzsftps-serve and bench-storage-serve (Release) in $build"
  if ! { cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQZ_TESTS=OFF -DQZ_BENCH=ON &&
         cmake --build "$build" -j 8 --target qzsftps-serve bench-storage-serve; } >"$repo/build/compare-build.log" 2>&1; then
    tail -n 30 "$repo/build/compare-build.log" >&2
    die "the build failed"
  fi
  SERVE="$build/qzsftps-serve"
  STORE_SERVE=${STORE_SERVE:-$build/bench/bench-storage-serve}
fi
[ -x "$SERVE" ] || die "no server at $SERVE"
STORE_SERVE=${STORE_SERVE:-$(dirname "$SERVE")/bench/bench-storage-serve}
STORE_WHY=""
[ -x "$STORE_SERVE" ] || STORE_WHY="no storage host at $STORE_SERVE (QZ_STORAGE_SERVE names one)"

T=$(mktemp -d "${TMPDIR:-/tmp}/qz-compare.XXXXXX")
OURS_PID=""
STORE_PID=""
SSHD_PID=""
PQSSHD_PID=""
PT=""
CUR_PID=""
CLIENT_PIDS=()
HOLDERS=()
WHOLDER="" WCLIENT=""   # the wakeup row's idle client and its input holder

cleanup() {
  set +e
  [ -n "$CUR_PID" ] && { kill "$CUR_PID" 2>/dev/null; wait "$CUR_PID" 2>/dev/null; }
  for p in "${HOLDERS[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${CLIENT_PIDS[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${CLIENT_PIDS[@]}"; do wait "$p" 2>/dev/null; done
  [ -n "$WHOLDER" ] && kill "$WHOLDER" 2>/dev/null
  [ -n "$WCLIENT" ] && { kill "$WCLIENT" 2>/dev/null; wait "$WCLIENT" 2>/dev/null; }
  [ -n "$OURS_PID" ] && { kill "$OURS_PID" 2>/dev/null; wait "$OURS_PID" 2>/dev/null; }
  [ -n "$STORE_PID" ] && { kill "$STORE_PID" 2>/dev/null; wait "$STORE_PID" 2>/dev/null; }
  [ -n "$SSHD_PID" ] && { kill "$SSHD_PID" 2>/dev/null; wait "$SSHD_PID" 2>/dev/null; }
  [ -n "$PQSSHD_PID" ] && { kill "$PQSSHD_PID" 2>/dev/null; wait "$PQSSHD_PID" 2>/dev/null; }
  cgroups_remove
  rm -rf "$T"
  [ -n "$PT" ] && rm -rf "$PT"
}
# ---- CPU accounting: one cpuacct cgroup per server -----------------------------

CG_ROOT=${QZ_CPUACCT:-/sys/fs/cgroup/cpuacct}
CG_OURS="" CG_STORE="" CG_REF="" CG_HOME=""
CPU_HOW=""
cgroups_make() {
  local d
  CG_HOME=$CG_ROOT$(awk -F: '$2 ~ /(^|,)cpuacct(,|$)/ { print $3; exit }' /proc/self/cgroup 2>/dev/null)
  for d in ours store ref; do
    if ! mkdir "$CG_ROOT/qz-$$-$d" 2>/dev/null || [ ! -r "$CG_ROOT/qz-$$-$d/cpuacct.usage" ]; then
      rmdir "$CG_ROOT/qz-$$-ours" "$CG_ROOT/qz-$$-store" "$CG_ROOT/qz-$$-ref" 2>/dev/null || true
      return 1
    fi
  done
  CG_OURS=$CG_ROOT/qz-$$-ours CG_STORE=$CG_ROOT/qz-$$-store CG_REF=$CG_ROOT/qz-$$-ref
}
# Whatever still runs in a group (a reference connection process its
# listener never reaped) goes back to where this script runs; then the
# groups go.
cgroups_remove() {
  local g p
  for g in "$CG_OURS" "$CG_STORE" "$CG_REF"; do
    [ -n "$g" ] && [ -d "$g" ] || continue
    for p in $(cat "$g/cgroup.procs" 2>/dev/null); do
      echo "$p" >"$CG_HOME/cgroup.procs" 2>/dev/null || true
    done
    rmdir "$g" 2>/dev/null || say "could not remove $g"
  done
}
# Moves a process (with all its threads) into a group before it serves.
cgroup_join() {  # group pid
  [ -n "$1" ] || return 0
  echo "$2" >"$1/cgroup.procs" || die "could not move $2 into $1"
}
cg_seconds() { awk '{ printf "%.3f", $1 / 1e9 }' "$1/cpuacct.usage"; }

trap cleanup EXIT
trap 'say "interrupted"; exit 130' INT TERM

if cgroups_make; then
  CPU_HOW="server CPU counted per server with a cpuacct cgroup (every process and thread)"
else
  CPU_HOW="server CPU counted from /proc (no cpuacct cgroup could be made at $CG_ROOT): the reference's connection processes its listener did not reap are missed"
fi
say "$CPU_HOW"

CLK_TCK=$(getconf CLK_TCK)
ME=$(id -un)

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_port() {  # port: until something accepts on 127.0.0.1:port (at most 10 s)
  for _ in $(seq 1 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  die "nothing listens on port $1"
}

# An sshd configuration for key login with internal-sftp -R, whose host key,
# PID file and authorized keys lie in dir (as the sshd that reads it sees it).
write_sshd_config() {  # dir file
  cat >"$2" <<EOF
HostKey $1/sshd_hk
PidFile $1/sshd.pid
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PubkeyAuthentication yes
AuthorizedKeysFile $1/authorized_keys
StrictModes no
PermitRootLogin prohibit-password
MaxStartups 64
MaxSessions 64
Subsystem sftp internal-sftp -R
EOF
}

say "preparing files in $T"
mkdir -p "$T/share/many"
head -c $((BIG_MIB * 1048576)) /dev/urandom >"$T/share/big.bin"
for i in $(seq -w 1 $PAR_N); do
  dd if="$T/share/big.bin" of="$T/share/part$i.bin" bs=1M count="$PAR_MIB" skip=$(((10#$i - 1) * 8)) status=none
done
(cd "$T/share/many" && seq -f 'file%05g.txt' 1 $NFILES | xargs touch)
ssh-keygen -q -t ed25519 -N '' -C compare -f "$T/id" >/dev/null
cp "$T/id.pub" "$T/authorized_keys"
ssh-keygen -q -t ed25519 -N '' -f "$T/sshd_hk" >/dev/null

write_sshd_config "$T" "$T/sshd_config"

# ---- the current root: the newest OpenSSH as client and reference ----------------

PQROOT=${QZ_PQROOT:-/var/cache/qzsftps/pqroot}
PQROOT=${PQROOT%/}
PQ_WHY=""
if [ ! -f "$PQROOT/qz-pqroot.stamp" ]; then
  PQ_WHY="no current root at $PQROOT (scripts/pqroot.sh makes it)"
elif [ ! -e "$PQROOT/proc/self/stat" ] || [ ! -c "$PQROOT/dev/null" ]; then
  PQ_WHY="$PQROOT is not mounted (scripts/pqroot.sh mounts it)"
elif [ "$(id -u)" != 0 ]; then
  PQ_WHY="the root's sshd needs root"
elif [ ! -x "$PQROOT/usr/sbin/sshd" ] || [ ! -x "$PQROOT/usr/bin/sftp" ]; then
  PQ_WHY="no sshd or sftp in $PQROOT"
fi
PQ_VER=""
if [ -z "$PQ_WHY" ]; then
  # PT is the folder seen from here, PTI the same folder seen from inside.
  PT=$(mktemp -d "$PQROOT/tmp/qz-compare.XXXXXX")
  PTI=${PT#"$PQROOT"}
  cp "$T/id" "$T/id.pub" "$PT/"
  cp "$T/id.pub" "$PT/authorized_keys"
  ssh-keygen -q -t ed25519 -N '' -f "$PT/sshd_hk" >/dev/null
  write_sshd_config "$PTI" "$PT/sshd_config"
  PQ_VER=$(chroot "$PQROOT" ssh -V 2>&1 | sed -n '1s/^OpenSSH_\([^ ,]*\).*/\1/p')
  [ -n "$PQ_VER" ] || PQ_WHY="the root's ssh does not run"
fi
[ -z "$PQ_WHY" ] || say "rows with the current root are skipped: $PQ_WHY"

# Stops the process whose PID the named variable holds (if any) and clears it.
stop_pid() {
  local pid=${!1}
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  printf -v "$1" '%s' ""
}
# Ours also shares the big file as the descriptor root /fdbig, read from
# the descriptor it inherits.
start_ours() {
  OURS_PORT=$(free_port)
  "$SERVE" --listen "127.0.0.1:$OURS_PORT" --root "share=$T/share" --root fdbig=fd:3 --user "$ME" \
    --authorized-keys "$ME=$T/id.pub" --host-key "$T/qz_hk" --max-connections 64 --quiet \
    >"$T/ours.log" 2>&1 3<"$T/share/big.bin" &
  OURS_PID=$!
  cgroup_join "$CG_OURS" "$OURS_PID"
  wait_port "$OURS_PORT"
}
stop_ours() { stop_pid OURS_PID; }
# Our storage host: big.bin alone, as /share/big.bin.
start_store() {
  STORE_PORT=$(free_port)
  "$STORE_SERVE" "$STORE_PORT" "$T/store_hk" "$ME" "$T/id.pub" "$T/share/big.bin" >"$T/store.log" 2>&1 &
  STORE_PID=$!
  cgroup_join "$CG_STORE" "$STORE_PID"
  wait_port "$STORE_PORT"
}
stop_store() { stop_pid STORE_PID; }
start_sshd() {
  SSHD_PORT=$(free_port)
  /usr/sbin/sshd -D -e -f "$T/sshd_config" -o "ListenAddress=127.0.0.1:$SSHD_PORT" >>"$T/sshd.log" 2>&1 &
  SSHD_PID=$!
  cgroup_join "$CG_REF" "$SSHD_PID"
  wait_port "$SSHD_PORT"
}
stop_sshd() { stop_pid SSHD_PID; }
# The root's sshd: chroot execs it, so the PID is sshd's own.
start_pqsshd() {
  PQSSHD_PORT=$(free_port)
  chroot "$PQROOT" /usr/sbin/sshd -D -e -f "$PTI/sshd_config" -o "ListenAddress=127.0.0.1:$PQSSHD_PORT" \
    >>"$T/pqsshd.log" 2>&1 &
  PQSSHD_PID=$!
  cgroup_join "$CG_REF" "$PQSSHD_PID"
  wait_port "$PQSSHD_PORT"
}
stop_pqsshd() { stop_pid PQSSHD_PID; }

# ---- measuring -----------------------------------------------------------------

# The same client invocation for both servers; the batch file differs only in
# the remote paths (ours serves /share, sshd the real folder). CLIENT_PREFIX
# empty is the system's client; (chroot root) with CLIENT_ID and the batch
# file given as paths inside the root is the root's.
CLIENT_PREFIX=()
CLIENT_ID=$T/id
sftp_cmd() {  # port kex cipher mac batch -> SFTP_ARGV
  SFTP_ARGV=(timeout "$CLIENT_TIMEOUT" "${CLIENT_PREFIX[@]}" sftp -F /dev/null -q -b "$5" -P "$1" -i "$CLIENT_ID"
    -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes -o LogLevel=ERROR
    -o "Ciphers=$3" -o "MACs=$4" -o "KexAlgorithms=$2" "$ME@127.0.0.1")
}

# CPU seconds of the children this shell has waited for, into CHILD_CPU
# (times runs in this shell itself: a subshell would count its own).
children_cpu() {
  times >"$T/times"
  CHILD_CPU=$(awk 'NR == 2 { split($1, u, /[ms]/); split($2, s, /[ms]/); printf "%.3f", u[1] * 60 + u[2] + s[1] * 60 + s[2] }' "$T/times")
}

# Runs one client to its end; sets WALL (seconds) and CCPU (client CPU s).
# The client runs in the background and is waited for, so a signal to this
# script is handled at once (and the client stopped by the cleanup).
run_client() {  # port kex cipher mac batch
  local t0 t1 c0 rc=0
  sftp_cmd "$@"
  children_cpu
  c0=$CHILD_CPU
  t0=$EPOCHREALTIME
  "${SFTP_ARGV[@]}" >/dev/null 2>>"$T/client.log" &
  CUR_PID=$!
  wait "$CUR_PID" || rc=$?
  CUR_PID=""
  t1=$EPOCHREALTIME
  [ $rc = 0 ] || die "client failed (port $1, $2, $3): $(tail -n 3 "$T/client.log")"
  WALL=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }')
  children_cpu
  CCPU=$(awk -v a="$c0" -v b="$CHILD_CPU" 'BEGIN { printf "%.3f", b - a }')
}

# Server CPU seconds so far: the server's cgroup, else /proc (sshd: the
# listener's own time plus that of its reaped children).
cpu_ours() {
  if [ -n "$CG_OURS" ]; then cg_seconds "$CG_OURS"; return; fi
  awk -v t="$CLK_TCK" '{ printf "%.3f", ($14 + $15) / t }' "/proc/$OURS_PID/stat"
}
cpu_store() {
  if [ -n "$CG_STORE" ]; then cg_seconds "$CG_STORE"; return; fi
  awk -v t="$CLK_TCK" '{ printf "%.3f", ($14 + $15) / t }' "/proc/$STORE_PID/stat"
}
cpu_sshd() {
  if [ -n "$CG_REF" ]; then cg_seconds "$CG_REF"; return; fi
  awk -v t="$CLK_TCK" '{ printf "%.3f", ($14 + $15 + $16 + $17) / t }' "/proc/$SSHD_PID/stat"
}

# Until the server has finished with the last client: sshd has reaped every
# connection process, ours has ended every connection thread (at most 5 s).
threads_of() { awk '/^Threads:/ { print $2 }' "/proc/$1/status"; }
settle_sshd() {  # [pid, default the system's sshd]
  local pid=${1:-$SSHD_PID}
  for _ in $(seq 1 100); do
    [ -z "$(cat "/proc/$pid/task/$pid/children" 2>/dev/null)" ] && return 0
    sleep 0.05
  done
}
settle_ours() {  # base thread count [pid, default ours]
  local pid=${2:-$OURS_PID}
  for _ in $(seq 1 100); do
    [ "$(threads_of "$pid")" -le "$1" ] && return 0
    sleep 0.05
  done
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.6g\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
fmt() { awk -v v="$1" -v d="${2:-1}" 'BEGIN { printf "%.*f", d, v }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

# Table rows: label | ours | ref | ratio | target | pass | runs (ours; ref)
ROWS=()
add_row() {  # label unit ours_runs ref_runs better(hi|lo) target decimals
  local label=$1 unit=$2 ours_runs=$3 ref_runs=$4 better=$5 target=$6 dec=${7:-1}
  local mo mr r pass
  mo=$(median $ours_runs)
  mr=$(median $ref_runs)
  r=$(ratio "$mo" "$mr")
  if [ "$better" = hi ]; then
    pass=$(awk -v r="$r" -v t="$target" 'BEGIN { print (r + 0 >= t) ? "pass" : "FAIL" }')
    target="≥ $target"
  else
    pass=$(awk -v r="$r" -v t="$target" 'BEGIN { print (r + 0 <= t) ? "pass" : "FAIL" }')
    target="≤ $target"
  fi
  local ro rr
  ro=$(for v in $ours_runs; do fmt "$v" "$dec"; printf ' '; done)
  rr=$(for v in $ref_runs; do fmt "$v" "$dec"; printf ' '; done)
  ROWS+=("| $label | $unit | $(fmt "$mo" "$dec") | $(fmt "$mr" "$dec") | $r | $target | $pass | ${ro% } / ${rr% } |")
  say "  $label: ours $(fmt "$mo" "$dec") ref $(fmt "$mr" "$dec") $unit, ratio $r ($pass)"
}

# ---- 1. memory per idle logged-in client (fresh servers each run) ----------------

# RSS and PSS in KiB of a process and all its descendants.
tree_pids() {
  local p=$1
  echo "$p"
  for t in /proc/"$p"/task/*; do
    for c in $(cat "$t/children" 2>/dev/null); do tree_pids "$c"; done
  done
}
mem_of() {  # pid -> "rss pss"
  local rss=0 pss=0 p
  for p in $(tree_pids "$1"); do
    # A process that ended meanwhile counts as nothing.
    read -r r s < <(awk '/^Rss:/ { r = $2 } /^Pss:/ { s = $2 } END { print r + 0, s + 0 }' \
      "/proc/$p/smaps_rollup" 2>/dev/null || echo 0 0) || { r=0; s=0; }
    rss=$((rss + r))
    pss=$((pss + s))
  done
  echo "$rss $pss"
}

idle_clients() {  # port remote_dir pid -> sets IDLE_RSS IDLE_PSS (KiB per client)
  local port=$1 dir=$2 pid=$3 base_rss base_pss i p ready=0
  read -r base_rss base_pss < <(mem_of "$pid")
  CLIENT_PIDS=()
  HOLDERS=()
  for i in $(seq 1 $IDLE_N); do
    rm -f "$T/fifo$i" "$T/idle$i.out"
    mkfifo "$T/fifo$i"
    sftp_cmd "$port" "$KEX_PIN" "$PAR_CIPHER" hmac-sha2-256-etm@openssh.com "$T/fifo$i"
    "${SFTP_ARGV[@]}" >"$T/idle$i.out" 2>>"$T/client.log" &
    CLIENT_PIDS+=($!)
    # The holder writes two commands and keeps the fifo open: the client
    # then waits for its next command, logged in and idle. Ending the
    # holder is the client's end of input.
    { printf 'cd %s\npwd\n' "$dir"; exec sleep "$CLIENT_TIMEOUT"; } >"$T/fifo$i" &
    HOLDERS+=($!)
  done
  # Every client logged in, opened its sftp session and answered pwd.
  for _ in $(seq 1 600); do
    ready=0
    for i in $(seq 1 $IDLE_N); do grep -q '^Remote working directory' "$T/idle$i.out" && ready=$((ready + 1)); done
    [ $ready = $IDLE_N ] && break
    sleep 0.05
  done
  [ "$ready" = $IDLE_N ] || die "only $ready of $IDLE_N idle clients logged in"
  sleep 1
  read -r rss pss < <(mem_of "$pid")
  IDLE_RSS=$(( (rss - base_rss) / IDLE_N ))
  IDLE_PSS=$(( (pss - base_pss) / IDLE_N ))
  for p in "${HOLDERS[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  HOLDERS=()
  for p in "${CLIENT_PIDS[@]}"; do wait "$p" || true; done
  CLIENT_PIDS=()
}

M_OURS_RSS=() M_OURS_PSS=() M_REF_RSS=() M_REF_PSS=()
want memory && say "memory with $IDLE_N idle logged-in clients"
want memory && for run in $(seq 1 "$RUNS"); do
  start_ours
  sleep 0.5   # the readiness probe's connection is gone
  idle_clients "$OURS_PORT" /share "$OURS_PID"
  M_OURS_RSS+=("$IDLE_RSS"); M_OURS_PSS+=("$IDLE_PSS")
  stop_ours
  start_sshd
  settle_sshd
  idle_clients "$SSHD_PORT" "$T/share" "$SSHD_PID"
  M_REF_RSS+=("$IDLE_RSS"); M_REF_PSS+=("$IDLE_PSS")
  settle_sshd
  stop_sshd
done

# ---- 1b. wakeups: context switches of a server's processes and threads ----------

WAKE_S=10
# Voluntary plus involuntary context switches of every thread of a process
# and its descendants.
switches_of() {  # pid
  local p n=0 t v
  for p in $(tree_pids "$1"); do
    for t in /proc/"$p"/task/*/status; do
      v=$(awk '/^(non)?voluntary_ctxt_switches:/ { s += $2 } END { print s + 0 }' "$t" 2>/dev/null || echo 0)
      n=$((n + v))
    done
  done
  echo "$n"
}
wakeups_of() {  # pid -> WAKE: switches over WAKE_S seconds
  local a b
  a=$(switches_of "$1")
  sleep "$WAKE_S"
  b=$(switches_of "$1")
  WAKE=$((b - a))
}
# One client logged in, its sftp session open, waiting for a command (as in
# idle_clients); release_idle ends it.
hold_idle() {  # port remote_dir
  rm -f "$T/wfifo" "$T/widle.out"
  mkfifo "$T/wfifo"
  sftp_cmd "$1" "$KEX_PIN" "$PAR_CIPHER" hmac-sha2-256-etm@openssh.com "$T/wfifo"
  "${SFTP_ARGV[@]}" >"$T/widle.out" 2>>"$T/client.log" &
  WCLIENT=$!
  { printf 'cd %s\npwd\n' "$2"; exec sleep "$CLIENT_TIMEOUT"; } >"$T/wfifo" &
  WHOLDER=$!
  for _ in $(seq 1 600); do
    grep -q '^Remote working directory' "$T/widle.out" && break
    sleep 0.05
  done
  grep -q '^Remote working directory' "$T/widle.out" || die "the idle client did not log in"
  sleep 1
}
release_idle() {
  kill "$WHOLDER" 2>/dev/null || true; wait "$WHOLDER" 2>/dev/null || true
  wait "$WCLIENT" || true
  WHOLDER="" WCLIENT=""
}
W_OURS0=() W_REF0=() W_OURS1=() W_REF1=()
want wakeups && say "wakeups over $WAKE_S s, no client and one idle logged-in client"
want wakeups && for run in $(seq 1 "$RUNS"); do
  start_ours
  sleep 0.5   # the readiness probe's connection is gone
  wakeups_of "$OURS_PID"; W_OURS0+=("$WAKE")
  hold_idle "$OURS_PORT" /share
  wakeups_of "$OURS_PID"; W_OURS1+=("$WAKE")
  release_idle
  stop_ours
  start_sshd
  settle_sshd
  wakeups_of "$SSHD_PID"; W_REF0+=("$WAKE")
  hold_idle "$SSHD_PORT" "$T/share"
  wakeups_of "$SSHD_PID"; W_REF1+=("$WAKE")
  release_idle
  settle_sshd
  stop_sshd
done

start_ours
start_sshd
want download && [ -z "$STORE_WHY" ] && start_store
sleep 0.5   # the readiness probes' connections are gone
OURS_THREADS=$(threads_of "$OURS_PID")
[ -n "$STORE_PID" ] && STORE_THREADS=$(threads_of "$STORE_PID")

# ---- 2. single-stream downloads per cipher: throughput and server CPU -------------

printf 'get /share/big.bin /dev/null\n' >"$T/get_ours"
printf 'get /fdbig /dev/null\n' >"$T/get_fd"
printf 'get %s/share/big.bin /dev/null\n' "$T" >"$T/get_ref"
declare -A TP_O TP_R CPU_O CPU_R CC_O CC_R
declare -A TP_K CPU_K   # the other kinds of root (fd, store), ROOTS_ENTRY only
GIB=$(awk -v m="$BIG_MIB" 'BEGIN { print m / 1024 }')
per_gib() { awk -v a="$1" -v b="$2" -v g="$GIB" 'BEGIN { print (b - a) / g }'; }
mib_s() { awk -v m="$BIG_MIB" -v w="$WALL" 'BEGIN { print m / w }'; }
# One download of big.bin from ours through a kind of root (path, fd or
# store); its throughput and server CPU go to the runs of that kind.
ours_download() {  # kind cipher mac
  local port=$OURS_PORT batch=$T/get_ours pid=$OURS_PID base=$OURS_THREADS cpu=cpu_ours c0 c1
  case $1 in
    fd) batch=$T/get_fd ;;
    store) port=$STORE_PORT pid=$STORE_PID base=$STORE_THREADS cpu=cpu_store ;;
  esac
  c0=$($cpu)
  run_client "$port" "$KEX_PIN" "$2" "$3" "$batch"
  settle_ours "$base" "$pid"
  c1=$($cpu)
  if [ "$1" = path ]; then
    TP_O[$key]+="$(mib_s) "
    CPU_O[$key]+="$(per_gib "$c0" "$c1") "
    CC_O[$key]+="$(awk -v c="$CCPU" -v g="$GIB" 'BEGIN { print c / g }') "
  else
    TP_K[$1]+="$(mib_s) "
    CPU_K[$1]+="$(per_gib "$c0" "$c1") "
  fi
}
want download && say "single downloads of $BIG_MIB MiB"
want download && for entry in "${CIPHERS[@]}"; do
  read -r cipher mac <<<"$entry"
  key="$cipher $mac"
  kinds=(path)
  if [ "$key" = "$ROOTS_ENTRY" ]; then
    kinds=(path fd)
    [ -n "$STORE_PID" ] && kinds+=(store)
  fi
  for run in $(seq 1 "$RUNS"); do
    # The kinds take turns at going first, so none always follows sshd.
    for i in "${!kinds[@]}"; do
      ours_download "${kinds[(i + run) % ${#kinds[@]}]}" "$cipher" "$mac"
    done
    c0=$(cpu_sshd)
    run_client "$SSHD_PORT" "$KEX_PIN" "$cipher" "$mac" "$T/get_ref"
    settle_sshd
    c1=$(cpu_sshd)
    TP_R[$key]+="$(mib_s) "
    CPU_R[$key]+="$(per_gib "$c0" "$c1") "
    CC_R[$key]+="$(awk -v c="$CCPU" -v g="$GIB" 'BEGIN { print c / g }') "
  done
done

# ---- 3. set-up + login + exit per key exchange --------------------------------------

printf 'bye\n' >"$T/bye"
declare -A LAT_O LAT_R
latency() {  # key kex ref_port ref_pid batch: RUNS medians of LAT_N connections each
  local key=$1 kex=$2 rport=$3 rpid=$4 batch=$5 run o r
  for run in $(seq 1 "$RUNS"); do
    o=() r=()
    for _ in $(seq 1 "$LAT_N"); do
      run_client "$OURS_PORT" "$kex" aes128-gcm@openssh.com hmac-sha2-256-etm@openssh.com "$batch"
      o+=("$(awk -v w="$WALL" 'BEGIN { print w * 1000 }')")
      run_client "$rport" "$kex" aes128-gcm@openssh.com hmac-sha2-256-etm@openssh.com "$batch"
      r+=("$(awk -v w="$WALL" 'BEGIN { print w * 1000 }')")
    done
    LAT_O[$key]+="$(median "${o[@]}") "
    LAT_R[$key]+="$(median "${r[@]}") "
  done
  settle_ours "$OURS_THREADS"
  settle_sshd "$rpid"
}
want setup && say "set-up + login + exit, $LAT_N connections per run"
want setup && for kex in "${KEXES[@]}"; do
  latency "$kex" "$kex" "$SSHD_PORT" "$SSHD_PID" "$T/bye"
done
if want setup && [ -z "$PQ_WHY" ]; then
  say "set-up + login + exit with OpenSSH $PQ_VER (client and reference) from $PQROOT"
  printf 'bye\n' >"$PT/bye"
  start_pqsshd
  sleep 0.5   # the readiness probe's connection is gone
  CLIENT_PREFIX=(chroot "$PQROOT")
  CLIENT_ID=$PTI/id
  for kex in "${PQ_KEXES[@]}"; do
    latency "pq $kex" "$kex" "$PQSSHD_PORT" "$PQSSHD_PID" "$PTI/bye"
  done
  CLIENT_PREFIX=()
  CLIENT_ID=$T/id
  stop_pqsshd
fi

# ---- 4. listing a folder of 10,000 files ----------------------------------------------

printf 'ls -l /share/many\n' >"$T/ls_ours"
printf 'ls -l %s/share/many\n' "$T" >"$T/ls_ref"
LS_O="" LS_R=""
want listing && say "listing $NFILES files"
want listing && for run in $(seq 1 "$RUNS"); do
  run_client "$OURS_PORT" "$KEX_PIN" aes128-gcm@openssh.com hmac-sha2-256-etm@openssh.com "$T/ls_ours"
  LS_O+="$(awk -v w="$WALL" 'BEGIN { print w * 1000 }') "
  run_client "$SSHD_PORT" "$KEX_PIN" aes128-gcm@openssh.com hmac-sha2-256-etm@openssh.com "$T/ls_ref"
  LS_R+="$(awk -v w="$WALL" 'BEGIN { print w * 1000 }') "
done

# ---- 5. 16 parallel downloads ----------------------------------------------------------

parallel() {  # port remote_dir -> sets PAR_MIBS (aggregate MiB/s)
  local port=$1 dir=$2 i t0 t1 rc=0
  for i in $(seq -w 1 $PAR_N); do
    printf 'get %s/part%s.bin /dev/null\n' "$dir" "$i" >"$T/par$i"
  done
  CLIENT_PIDS=()
  t0=$EPOCHREALTIME
  for i in $(seq -w 1 $PAR_N); do
    sftp_cmd "$port" "$KEX_PIN" "$PAR_CIPHER" hmac-sha2-256-etm@openssh.com "$T/par$i"
    "${SFTP_ARGV[@]}" >/dev/null 2>>"$T/client.log" &
    CLIENT_PIDS+=($!)
  done
  for p in "${CLIENT_PIDS[@]}"; do wait "$p" || rc=1; done
  t1=$EPOCHREALTIME
  CLIENT_PIDS=()
  [ $rc = 0 ] || die "a parallel client failed: $(tail -n 3 "$T/client.log")"
  PAR_MIBS=$(awk -v a="$t0" -v b="$t1" -v m=$((PAR_N * PAR_MIB)) 'BEGIN { print m / (b - a) }')
}

PAR_O="" PAR_R=""
want parallel && say "$PAR_N parallel downloads of $PAR_MIB MiB"
want parallel && for run in $(seq 1 "$RUNS"); do
  parallel "$OURS_PORT" /share
  PAR_O+="$PAR_MIBS "
  settle_ours "$OURS_THREADS"
  parallel "$SSHD_PORT" "$T/share"
  PAR_R+="$PAR_MIBS "
  settle_sshd
done

stop_ours
stop_store
stop_sshd

# ---- the table ------------------------------------------------------------------------------

say "results"
short() { case $1 in
  chacha20-poly1305@openssh.com) echo chacha20-poly1305 ;;
  aes128-gcm@openssh.com) echo aes128-gcm ;;
  aes256-gcm@openssh.com) echo aes256-gcm ;;
  *) echo "$1" ;;
esac; }
macshort() { case $1 in hmac-sha2-256-etm@openssh.com) echo hmac-sha2-256-etm ;; *) echo "$1" ;; esac; }
label_of() {  # cipher mac
  case $1 in
    *ctr) echo "$(short "$1") + $(macshort "$2")" ;;
    *) short "$1" ;;
  esac
}
want download && for entry in "${CIPHERS[@]}"; do
  read -r cipher mac <<<"$entry"
  add_row "download $BIG_MIB MiB, $(label_of "$cipher" "$mac")" "MiB/s" "${TP_O[$entry]}" "${TP_R[$entry]}" hi 1.3 0
done
# A separate MAC pass bounds the CTR suites: SHA-256 runs at about 2 GB/s.
cpu_target() { case $1 in *ctr) echo "$CPU_TARGET_CTR" ;; *) echo "$CPU_TARGET" ;; esac; }
want download && for entry in "${CIPHERS[@]}"; do
  read -r cipher mac <<<"$entry"
  add_row "server CPU per GiB, $(label_of "$cipher" "$mac")" "s" "${CPU_O[$entry]}" "${CPU_R[$entry]}" lo "$(cpu_target "$cipher")" 2
done
# The other kinds of root, each against our path root of the same runs.
ROOTS_LABEL=$(read -r c m <<<"$ROOTS_ENTRY"; label_of "$c" "$m")
if want download; then
  add_row "server CPU per GiB, $ROOTS_LABEL, descriptor root (reference: our path root)" "s" \
    "${CPU_K[fd]}" "${CPU_O[$ROOTS_ENTRY]}" lo "$ROOTS_TARGET" 2
  if [ -z "$STORE_WHY" ]; then
    add_row "server CPU per GiB, $ROOTS_LABEL, storage root (reference: our path root)" "s" \
      "${CPU_K[store]}" "${CPU_O[$ROOTS_ENTRY]}" lo "$ROOTS_TARGET" 2
  else
    ROWS+=("| server CPU per GiB, $ROOTS_LABEL, storage root (reference: our path root) | s | – | – | – | ≤ $ROOTS_TARGET | skipped: $STORE_WHY | |")
  fi
  # shellcheck disable=SC2086
  say "  download MiB/s, $ROOTS_LABEL: path $(fmt "$(median ${TP_O[$ROOTS_ENTRY]})" 0), descriptor $(fmt "$(median ${TP_K[fd]})" 0)${TP_K[store]:+, storage $(fmt "$(median ${TP_K[store]})" 0)}"
fi
kex_target() { case $1 in diffie-hellman-*) echo 1.0 ;; *) echo 0.8 ;; esac; }
want setup && for kex in "${KEXES[@]}"; do
  add_row "set-up + login + exit, $kex" "ms" "${LAT_O[$kex]}" "${LAT_R[$kex]}" lo "$(kex_target "$kex")" 1
done
want setup && for kex in "${PQ_KEXES[@]}"; do
  if [ -z "$PQ_WHY" ]; then
    add_row "set-up + login + exit, $kex (OpenSSH $PQ_VER client and reference)" "ms" \
      "${LAT_O["pq $kex"]}" "${LAT_R["pq $kex"]}" lo "$(kex_target "$kex")" 1
  else
    ROWS+=("| set-up + login + exit, $kex (current root's OpenSSH) | ms | – | – | – | ≤ $(kex_target "$kex") | skipped: $PQ_WHY | |")
  fi
done
want listing && add_row "listing $NFILES files (ls -l, whole session)" "ms" "$LS_O" "$LS_R" lo 1.0 1
want parallel && add_row "$PAR_N parallel downloads of $PAR_MIB MiB, aggregate" "MiB/s" "$PAR_O" "$PAR_R" hi 1.3 0

if want memory; then
mo_rss=$(median "${M_OURS_RSS[@]}") mr_rss=$(median "${M_REF_RSS[@]}")
mo_pss=$(median "${M_OURS_PSS[@]}") mr_pss=$(median "${M_REF_PSS[@]}")
rss_pass=$(awk -v v="$mo_rss" 'BEGIN { print (v <= 256) ? "pass" : "FAIL" }')
ROWS+=("| memory per idle logged-in client, RSS | KiB | $mo_rss | $mr_rss | $(ratio "$mo_rss" "$mr_rss") | ours ≤ 256 KiB | $rss_pass | ${M_OURS_RSS[*]} / ${M_REF_RSS[*]} |")
ROWS+=("| memory per idle logged-in client, PSS | KiB | $mo_pss | $mr_pss | $(ratio "$mo_pss" "$mr_pss") | (information) | | ${M_OURS_PSS[*]} / ${M_REF_PSS[*]} |")
say "  memory per idle client: ours RSS $mo_rss KiB (PSS $mo_pss), ref RSS $mr_rss KiB (PSS $mr_pss)"
fi

want wakeups && for w in 0 1; do
  if [ $w = 0 ]; then wo=("${W_OURS0[@]}") wr=("${W_REF0[@]}") what="no client"
  else wo=("${W_OURS1[@]}") wr=("${W_REF1[@]}") what="one idle logged-in client"; fi
  mo_w=$(median "${wo[@]}") mr_w=$(median "${wr[@]}")
  w_pass=$(awk -v v="$mo_w" -v s="$WAKE_S" 'BEGIN { print (v <= s) ? "pass" : "FAIL" }')
  ROWS+=("| wakeups in $WAKE_S s, $what (context switches, all threads and processes) | switches | $mo_w | $mr_w | $(ratio "$mo_w" "$mr_w") | ours ≤ 1 per s | $w_pass | ${wo[*]} / ${wr[*]} |")
  say "  wakeups in $WAKE_S s, $what: ours $mo_w, ref $mr_w"
done

CROWS=()
want download && for entry in "${CIPHERS[@]}"; do
  read -r cipher mac <<<"$entry"
  # shellcheck disable=SC2086
  CROWS+=("| $(label_of "$cipher" "$mac") | $(fmt "$(median ${CC_O[$entry]})" 2) | $(fmt "$(median ${CC_R[$entry]})" 2) |")
done

table="$T/table.md"
{
  echo "Measured $(date -u '+%Y-%m-%d %H:%M UTC') on $(uname -sr), $(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo), $(nproc) cores (shared with other work; medians of $RUNS runs)."
  echo "Ours: qzsftps-serve $(git -C "$repo" describe --always --dirty 2>/dev/null || echo '?') ($(basename "$(dirname "$SERVE")") build). Reference: $(/usr/sbin/sshd -V 2>&1 | head -n 1) with internal-sftp -R. Client: $(ssh -V 2>&1)."
  if [ -z "$PQ_WHY" ]; then
    echo "Rows marked OpenSSH $PQ_VER: $(chroot "$PQROOT" ssh -V 2>&1) from the current root ($PQROOT) is the client for both servers and its sshd, inside that root, the reference."
  else
    echo "Rows with the current root's OpenSSH skipped: $PQ_WHY."
  fi
  echo "Key exchange pinned to $KEX_PIN except in the set-up rows; login by Ed25519 key on both sides; downloads go to /dev/null."
  echo "CPU: $CPU_HOW. Runs alternate between the two servers."
  want download && echo "Root-kind rows: in each $ROOTS_LABEL run the same file also comes from the descriptor root of the same qzsftps-serve and from bench-storage-serve's storage root (its own process and cgroup); their reference is our path row of the same runs."
  [ "$PARTS" = "memory wakeups download setup listing parallel" ] || echo "Measured only: $PARTS."
  echo
  echo "| measurement | unit | ours | reference | ours / ref | target | result | runs (ours / ref) |"
  echo "|---|---|---|---|---|---|---|---|"
  printf '%s\n' "${ROWS[@]}"
  echo
  if want download; then
  echo "Client CPU seconds per GiB downloaded (the same client on both sides):"
  echo
  echo "| cipher | against ours | against reference |"
  echo "|---|---|---|"
  printf '%s\n' "${CROWS[@]}"
  fi
} >"$table"
cat "$table"

# ---- the document --------------------------------------------------------------------------
# Hand-written notes and the baseline table are kept across runs: only the
# block of this run's kind is replaced.

if [ "$PARTS" != "memory wakeups download setup listing parallel" ] && [ -z "$OUT_GIVEN" ]; then
  say "a run of only some measurements leaves $OUT alone (set OUT to write one)"
  exit 0
fi

keep_block() {  # name file
  [ -f "$2" ] && awk -v b="<!-- $1:begin -->" -v e="<!-- $1:end -->" '$0 == b { on = 1 } on { print } $0 == e { on = 0 }' "$2"
}
mkdir -p "$(dirname "$OUT")"
old_latest=$(keep_block latest "$OUT" || true)
old_base=$(keep_block baseline "$OUT" || true)
old_notes=$(keep_block notes "$OUT" || true)
{
  echo "# Performance: qzsftps-serve against a reference OpenSSH sshd"
  echo
  echo "Written by \`bash bench/compare.sh\` (\`--baseline\` stores the \"before\" table). Both servers run on"
  echo "loopback on the same machine, serve the same files and are driven by the same OpenSSH \`sftp\` client;"
  echo "each ratio is ours / reference from the same run. Targets: throughput ≥ 1.3 for every cipher, server CPU"
  echo "per GiB ≤ $CPU_TARGET for the AEAD suites and ≤ $CPU_TARGET_CTR for CTR + HMAC (each server's CPU counted over all its processes and threads with a cgroup), 16 parallel downloads ≥ 1.3, set-up ≤ 0.8 (curve25519 and the post-quantum hybrids) and ≤ 1.0 (DH groups), listing"
  echo "≤ 1.0, memory per idle logged-in client ≤ 256 KiB; a descriptor or storage root's server CPU per GiB ≤ $ROOTS_TARGET of the path root's."
  echo
  if [ "$MODE" = latest ]; then
    echo "<!-- latest:begin -->"; echo "## Latest run"; echo; cat "$table"; echo "<!-- latest:end -->"
  elif [ -n "$old_latest" ]; then
    echo "$old_latest"
  fi
  echo
  if [ "$MODE" = baseline ]; then
    echo "<!-- baseline:begin -->"; echo "## Before the data-path work (baseline)"; echo; cat "$table"; echo "<!-- baseline:end -->"
  elif [ -n "$old_base" ]; then
    echo "$old_base"
  fi
  if [ -n "$old_notes" ]; then echo; echo "$old_notes"; fi
} >"$OUT.tmp"
mv "$OUT.tmp" "$OUT"
say "written to $OUT"
