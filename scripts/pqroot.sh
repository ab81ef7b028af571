#!/usr/bin/env bash
# Makes, once per machine, a current Debian (unstable) root in which the tests
# run the newest clients: OpenSSH (ssh, sftp, sshd) with post-quantum key
# exchange, OpenSSL with ML-KEM, curl with SFTP, and Dropbear's client. The
# root lives outside the clone, in ${QZ_PQROOT:-/var/cache/qzsftps/pqroot},
# so fresh clones on the same machine share it.
#
#   scripts/pqroot.sh            make the root when it is missing or half made,
#                                add the packages its stamp lacks to a complete
#                                one, bind-mount /proc, /dev and /dev/pts into
#                                it, print its path (exit 0)
#   scripts/pqroot.sh --umount   undo those mounts
#
# The packages come from the Debian mirror this machine's apt sources name,
# through apt's own proxy settings. A complete root carries a stamp file,
# written last, with the versions inside; without it the folder is removed
# and made again. A complete root whose stamp lacks a package of PACKAGES
# (made before that package was added here) gets it with its own apt, and a
# new stamp; programs running inside meanwhile are not disturbed. When the
# root cannot be made or topped up (no mirror reachable, no debootstrap) it
# prints one line saying why and exits non-zero; every network step has a
# bounded time-out.
set -euo pipefail

ROOT=${QZ_PQROOT:-/var/cache/qzsftps/pqroot}
ROOT=${ROOT%/}
STAMP=qz-pqroot.stamp            # tests/support/pqroot.h names it too
SUITE=sid
PACKAGES="openssh-client openssh-server openssl curl ca-certificates dropbear-bin"
NET_TIMEOUT=20                   # seconds per connection or stalled read
PROBE_LIMIT=30                   # seconds for one mirror probe in all
BUILD_LIMIT=1500                 # seconds for debootstrap, and for apt inside
TOPUP_LIMIT=600                  # seconds for each apt step of a top-up

die() { echo "pqroot: $*" >&2; exit 1; }

if [ "$(id -u)" != 0 ]; then
  command -v sudo >/dev/null 2>&1 || die "needs root (or sudo) to make and mount $ROOT"
  exec sudo env QZ_PQROOT="$ROOT" "$(realpath "$0")" "$@"
fi

case "${1:-}" in
  ""|--umount) ;;
  *) die "usage: $0 [--umount]" ;;
esac

# ---- mounts -------------------------------------------------------------------

is_mounted() {  # path: true when something is mounted exactly there
  local p
  p=$(realpath -m "$1")
  awk -v p="$p" '$5 == p { found = 1 } END { exit !found }' /proc/self/mountinfo
}

mounts_below() {  # path: every mount point at or below it, deepest first
  local p
  p=$(realpath -m "$1")
  awk -v p="$p" '$5 == p || index($5, p "/") == 1 { print $5 }' /proc/self/mountinfo | sort -r
}

mount_all() {
  local m
  for m in proc dev dev/pts; do
    mkdir -p "$ROOT/$m"
    is_mounted "$ROOT/$m" || mount --bind "/$m" "$ROOT/$m"
  done
}

umount_all() {
  local m
  [ -d "$ROOT" ] || return 0
  for m in $(mounts_below "$ROOT"); do
    umount "$m" 2>/dev/null || umount -l "$m"
  done
  [ -z "$(mounts_below "$ROOT")" ] || die "cannot unmount everything below $ROOT"
}

if [ "${1:-}" = --umount ]; then
  umount_all
  exit 0
fi

# ---- one maker at a time ---------------------------------------------------------

mkdir -p "$(dirname "$ROOT")"
exec 9>"$ROOT.lock"
flock -w "$((BUILD_LIMIT * 2))" 9 || die "another run holds $ROOT.lock"

apt_limit=$BUILD_LIMIT
log=/dev/null
in_root() { DEBIAN_FRONTEND=noninteractive LC_ALL=C timeout "$apt_limit" chroot "$ROOT" "$@" >>"$log" 2>&1; }

write_stamp() {  # mirror line, made line: the stamp, last, with the versions inside
  {
    echo "$1"
    echo "$2"
    # shellcheck disable=SC2086,SC2016
    chroot "$ROOT" dpkg-query -W -f '${Package} ${Version}\n' $PACKAGES
  } >"$ROOT/$STAMP.tmp"
  mv "$ROOT/$STAMP.tmp" "$ROOT/$STAMP"
}

# ---- a complete root: topped up when PACKAGES grew -----------------------------------

missing_packages() {  # the packages of PACKAGES that the stamp does not list
  local p out=""
  for p in $PACKAGES; do
    awk -v p="$p" '$1 == p { found = 1 } END { exit !found }' "$ROOT/$STAMP" || out="$out $p"
  done
  echo "${out# }"
}

if [ -f "$ROOT/$STAMP" ]; then
  mount_all
  missing=$(missing_packages)
  if [ -n "$missing" ]; then
    # The root stays complete for what it has while this runs, and stays
    # mounted when it fails: tests inside it may be running.
    log=$(mktemp /tmp/qz-pqroot.XXXXXX.log)
    apt_limit=$TOPUP_LIMIT
    echo "pqroot: adding $missing to $ROOT" >&2
    cp -L /etc/resolv.conf "$ROOT/etc/resolv.conf" 2>/dev/null || true
    in_root apt-get update || die "apt-get update inside $ROOT failed (log: $log)"
    # shellcheck disable=SC2086
    in_root apt-get install -y $missing || die "apt-get install of $missing inside $ROOT failed (log: $log)"
    in_root apt-get clean || true
    write_stamp "$(sed -n 1p "$ROOT/$STAMP")" "$(sed -n 2p "$ROOT/$STAMP")"
    rm -f "$log"
  fi
  echo "$ROOT"
  exit 0
fi

# ---- the mirror, from apt's sources -------------------------------------------------

DEBIAN_SUITES="bullseye bookworm trixie forky duke sid oldoldstable oldstable stable testing unstable"

source_files() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && echo "$f"
  done
}

# URI and suite of every "deb" entry, one pair per line, in the order apt reads them.
apt_entries() {
  local f
  for f in $(source_files); do
    case "$f" in
      *.sources)  # deb822 stanzas
        awk '
          function flush() { if (deb) for (i = 1; i <= nu; i++) for (j = 1; j <= ns; j++) print u[i], s[j]
                             deb = 0; nu = 0; ns = 0 }
          /^[ \t]*#/ { next }
          /^[ \t]*$/ { flush(); next }
          tolower($1) == "types:" { for (i = 2; i <= NF; i++) if ($i == "deb") deb = 1 }
          tolower($1) == "uris:"  { for (i = 2; i <= NF; i++) u[++nu] = $i }
          tolower($1) == "suites:" { for (i = 2; i <= NF; i++) s[++ns] = $i }
          tolower($1) == "enabled:" && tolower($2) == "no" { deb = 0; nu = 0 }
          END { flush() }' "$f" ;;
      *)          # one-line entries: deb [options] uri suite components
        sed -e 's/#.*//' -e 's/\[[^]]*\]//' "$f" | awk '$1 == "deb" && NF >= 3 { print $2, $3 }' ;;
    esac
  done
}

# The URIs of entries for a Debian suite (not its security archive), each once.
mirror_candidates() {
  local uri suite base seen=" "
  while read -r uri suite; do
    case "$uri" in http://*|https://*) ;; *) continue ;; esac
    base=${suite%%-*}
    [ "$base" = "$suite" ] || [ "${suite#*-}" = updates ] || [ "${suite#*-}" = backports ] || continue
    case " $DEBIAN_SUITES " in *" $base "*) ;; *) continue ;; esac
    uri=${uri%/}
    case "$seen" in *" $uri "*) continue ;; esac
    seen="$seen$uri "
    echo "$uri"
  done < <(apt_entries)
}

APT_NET=(-o "Acquire::http::Timeout=$NET_TIMEOUT" -o "Acquire::https::Timeout=$NET_TIMEOUT"
         -o Acquire::Retries=1 -o Acquire::Check-Valid-Until=false)

probe() {  # uri: true when it serves Debian's unstable suite
  local tmp ok=1
  tmp=$(mktemp -d)
  if timeout "$PROBE_LIMIT" /usr/lib/apt/apt-helper "${APT_NET[@]}" -o APT::Sandbox::User=root \
       download-file "$1/dists/$SUITE/Release" "$tmp/Release" >/dev/null 2>&1 &&
     grep -q '^Origin: Debian' "$tmp/Release"; then
    ok=0
  fi
  rm -rf "$tmp"
  return $ok
}

MIRROR=""
tried=""
for uri in $(mirror_candidates); do
  tried="$tried $uri"
  if probe "$uri"; then MIRROR=$uri; break; fi
done
[ -n "$tried" ] || die "no Debian mirror in /etc/apt/sources.list or /etc/apt/sources.list.d"
[ -n "$MIRROR" ] || die "no Debian mirror reachable for $SUITE (tried:$tried)"

# apt's proxy, for debootstrap's downloads and for apt inside the root.
HTTP_PROXY_APT="" HTTPS_PROXY_APT=""
eval "$(apt-config shell HTTP_PROXY_APT Acquire::http::Proxy HTTPS_PROXY_APT Acquire::https::Proxy)"
[ "$HTTP_PROXY_APT" = DIRECT ] && HTTP_PROXY_APT=""
[ "$HTTPS_PROXY_APT" = DIRECT ] && HTTPS_PROXY_APT=""
[ -n "$HTTP_PROXY_APT" ] && export http_proxy=$HTTP_PROXY_APT
[ -n "$HTTPS_PROXY_APT" ] && export https_proxy=$HTTPS_PROXY_APT

# ---- debootstrap -----------------------------------------------------------------------

if ! command -v debootstrap >/dev/null 2>&1; then
  echo "pqroot: installing debootstrap" >&2
  export DEBIAN_FRONTEND=noninteractive
  timeout 600 apt-get "${APT_NET[@]}" install -y -qq debootstrap >/dev/null 2>&1 ||
    { timeout 600 apt-get "${APT_NET[@]}" update -qq >/dev/null 2>&1 &&
      timeout 600 apt-get "${APT_NET[@]}" install -y -qq debootstrap >/dev/null 2>&1; } ||
    die "cannot install debootstrap with apt-get"
fi

# A half-made root goes first; nothing may stay mounted below it.
if [ -e "$ROOT" ]; then
  umount_all
  rm -rf --one-file-system "$ROOT"
fi
mkdir -p "$ROOT"
log=$(mktemp /tmp/qz-pqroot.XXXXXX.log)

fail() {  # what: the one line, with where the whole log is
  umount_all
  die "$1 (log: $log)"
}

# wget, which debootstrap uses, gives up on a stalled mirror instead of
# waiting its default quarter of an hour.
wgetrc=$(mktemp)
printf 'timeout = %s\ntries = 3\n' "$NET_TIMEOUT" >"$wgetrc"
echo "pqroot: making $ROOT from $MIRROR (a few minutes)" >&2
WGETRC=$wgetrc timeout "$BUILD_LIMIT" debootstrap --variant=minbase "$SUITE" "$ROOT" "$MIRROR" \
  >>"$log" 2>&1 || { rm -f "$wgetrc"; fail "debootstrap of $SUITE from $MIRROR failed"; }
rm -f "$wgetrc"

# ---- the packages, with apt inside -------------------------------------------------

echo "deb $MIRROR $SUITE main" >"$ROOT/etc/apt/sources.list"
{
  echo 'Acquire::Check-Valid-Until "false";'
  echo "Acquire::http::Timeout \"$NET_TIMEOUT\";"
  echo "Acquire::https::Timeout \"$NET_TIMEOUT\";"
  echo 'Acquire::Retries "3";'
  echo 'Acquire::Languages "none";'
  echo 'APT::Install-Recommends "false";'
  [ -n "$HTTP_PROXY_APT" ] && echo "Acquire::http::Proxy \"$HTTP_PROXY_APT\";"
  [ -n "$HTTPS_PROXY_APT" ] && echo "Acquire::https::Proxy \"$HTTPS_PROXY_APT\";"
} >"$ROOT/etc/apt/apt.conf.d/90qzsftps"
# No service starts inside the root while packages are installed.
printf '#!/bin/sh\nexit 101\n' >"$ROOT/usr/sbin/policy-rc.d"
chmod 755 "$ROOT/usr/sbin/policy-rc.d"
# The host's resolver, for the mirror's name.
cp -L /etc/resolv.conf "$ROOT/etc/resolv.conf" 2>/dev/null || true

mount_all
in_root apt-get update || fail "apt-get update inside $ROOT failed"
# shellcheck disable=SC2086
in_root apt-get install -y $PACKAGES || fail "apt-get install inside $ROOT failed"
in_root apt-get clean || true
mkdir -p "$ROOT/run/sshd"

# The stamp, last: the versions inside and where they came from.
write_stamp "mirror $MIRROR $SUITE" "made $(date -u +%Y-%m-%dT%H:%M:%SZ)"
rm -f "$log"
echo "$ROOT"
