#!/usr/bin/env bash
# Installation test in a minimal Debian: bootstraps one with `debootstrap --variant=minbase` from
# the Debian package source that this machine's apt configuration names, keeps it as a tarball in
# WORK-DIR for the next run, unpacks a copy, clones the repository's HEAD commit into it and there
# runs the README's installation commands and the package's checks (checks.sh), in private mount
# and process namespaces. Nothing outside WORK-DIR is installed, mounted or changed, also on
# failure; the only outside access is apt's and debootstrap's to the package source.
# Usage: run.sh SOURCE-DIR WORK-DIR VERSION
# Needs root; exits 77 (skipped) without root, a tool, a git checkout or a Debian package source.
set -Eeuo pipefail

SRC=$(cd "${1:?usage: run.sh SOURCE-DIR WORK-DIR VERSION}" && pwd)
WORK=${2:?usage: run.sh SOURCE-DIR WORK-DIR VERSION}
VERSION=${3:?usage: run.sh SOURCE-DIR WORK-DIR VERSION}
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export PATH="$PATH:/usr/sbin:/sbin"

skip() { echo "packaging test skipped: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }
log() { printf '[%s +%ss] %s\n' "$(date +%H:%M:%S)" "$SECONDS" "$*"; }

[ "$(id -u)" -eq 0 ] || skip "needs root (debootstrap, chroot, private mounts)"
for tool in debootstrap unshare chroot git tar gzip apt-get dpkg flock; do
  command -v "$tool" >/dev/null || skip "$tool is missing (scripts/install-deps.sh)"
done
COMMIT=$(git -c safe.directory='*' -C "$SRC" rev-parse --verify -q HEAD) \
  || skip "$SRC is not a git checkout: the test packages a clone of its HEAD"

# The Debian package source of this machine's own release, as its apt configuration names it
# (sources.list and sources.list.d, one-line or deb822): the site of its main component, found
# by the suite as written or, where apt has fetched its Release file, by the codename there.
# Prints the site and the codename on two lines.
debian_site() {
  local codename
  # shellcheck source=/dev/null
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  [ -n "$codename" ] || return 0
  # shellcheck disable=SC2016 # apt's own $(FIELD) placeholders
  local format='$(TARGET_OF)|$(COMPONENT)|$(RELEASE)|$(CODENAME)|$(SITE)'
  { apt-get indextargets --format "$format" 'Created-By: Packages'
    apt-get indextargets --no-release-info --format "$format" 'Created-By: Packages'
  } 2>/dev/null | awk -F '|' -v c="$codename" \
    '$1 == "deb" && $2 == "main" && ($3 == c || $4 == c) { print $5; exit }'
  echo "$codename"
}
mapfile -t source < <(debian_site)
[ ${#source[@]} -eq 2 ] || skip "no Debian package source for this release in the apt configuration"
SITE=${source[0]} SUITE=${source[1]}
ARCH=$(dpkg --print-architecture)

mkdir -p "$WORK"
WORK=$(cd "$WORK" && pwd)
BASE=$WORK/debian-$SUITE-$ARCH-minbase.tar.gz
R=$WORK/root
# One run at a time in WORK-DIR: the base and the tree are shared.
exec 8>"$WORK/lock"
flock -n 8 || fail "another packaging test is running in $WORK"

NAMESPACE=""
cleanup() {
  local rc=$?
  trap - EXIT
  set +e
  [ -z "$NAMESPACE" ] || { kill -KILL "$NAMESPACE" && wait "$NAMESPACE"; } 2>/dev/null
  rm -rf --one-file-system "$R" "$WORK/bootstrap"
  exit "$rc"
}
trap cleanup EXIT
trap 'echo "run.sh: command failed (status $?) at line $LINENO: $BASH_COMMAND" >&2' ERR
trap 'exit 130' INT
trap 'exit 143' TERM

# in_namespaces COMMAND...: runs COMMAND in private mount and process namespaces. Everything it
# mounts or starts ends with it, and cleanup ends it when this test is stopped.
in_namespaces() {
  local rc=0
  unshare --mount --propagation private --pid --fork --kill-child -- "$@" &
  NAMESPACE=$!
  wait "$NAMESPACE" || rc=$?
  NAMESPACE=""
  return "$rc"
}

# The minimal Debian as debootstrap leaves it, without its downloaded packages, as BASE. debootstrap
# mounts proc and sys inside the target: private namespaces keep them off this machine.
bootstrap_base() {
  local target=$WORK/bootstrap out=$WORK/debootstrap.log
  rm -rf --one-file-system "$target"
  in_namespaces debootstrap --variant=minbase --arch="$ARCH" "$SUITE" "$target" "$SITE" \
    >"$out" 2>&1 \
    || { tail -n 30 "$out" >&2; fail "debootstrap $SUITE from $SITE (log: $out)"; }
  rm -f "$target"/var/cache/apt/archives/*.deb
  tar --numeric-owner --xattrs -C "$target" -czf "$BASE.new" .
  echo "$SITE" >"$BASE.site"
  mv "$BASE.new" "$BASE"
  rm -rf --one-file-system "$target"
}

# A fresh copy of the base as the tree R, with the repository cloned into /root/quillgate as a
# newcomer would, this test's scripts in /root/packaging-test, this machine's resolver for apt,
# and no service started by a package's installation (policy-rc.d): the Rspamd and Postfix that
# install-deps.sh installs would otherwise run outside a private network namespace.
prepare_tree() {
  rm -rf --one-file-system "$R"
  mkdir -p "$R"
  tar --numeric-owner --xattrs -C "$R" -xzf "$BASE"
  git -c safe.directory='*' clone -q --no-hardlinks "$SRC" "$R/root/quillgate"
  git -C "$R/root/quillgate" checkout -q --detach "$COMMIT"
  mkdir "$R/root/packaging-test"
  cp "$HERE/checks.sh" "$HERE/run_installed.sh" "$R/root/packaging-test/"
  [ ! -e /etc/resolv.conf ] || cp -L /etc/resolv.conf "$R/etc/resolv.conf"
  printf '#!/bin/sh\n# No service starts while packages are installed here.\nexit 101\n' \
    >"$R/usr/sbin/policy-rc.d"
  chmod 755 "$R/usr/sbin/policy-rc.d"
}

if [ ! -f "$BASE" ] || [ "$(cat "$BASE.site" 2>/dev/null)" != "$SITE" ]; then
  log "debootstrap --variant=minbase $SUITE $SITE (kept as $BASE)"
  bootstrap_base
fi
log "a copy of $(basename "$BASE"), with a clone of $SRC"
prepare_tree
log "packaging commit $COMMIT (HEAD of $SRC)"
dirty=$(git -c safe.directory='*' -C "$SRC" status --porcelain --untracked-files=no | wc -l)
[ "$dirty" -eq 0 ] || log "note: $dirty changed files in $SRC are not committed, so not packaged"

# The checks in the tree, with only the variables a login would have, and a proxy for apt.
env_inside=(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root
  LANG=C.UTF-8 TERM=dumb "QUILLGATE_BUILD_JOBS=${QUILLGATE_BUILD_JOBS:-4}")
for proxy in http_proxy https_proxy no_proxy; do
  [ -z "${!proxy:-}" ] || env_inside+=("$proxy=${!proxy}")
done
in_namespaces bash "$HERE/enter.sh" "$R" /usr/bin/env -i "${env_inside[@]}" \
  bash /root/packaging-test/checks.sh /root/quillgate "$VERSION"
log "packaging test passed"
