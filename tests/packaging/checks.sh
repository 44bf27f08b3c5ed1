#!/usr/bin/env bash
# Part of the packaging test, run by run.sh as root inside the minimal Debian: in the clone
# SOURCE-DIR the README's installation commands (scripts/install-deps.sh, scripts/package.sh,
# apt install of the package), then the checks: `cmake --install` into a staging prefix, the
# package's metadata and contents, the installed user, files and unit, the installed daemon started
# with the installed configuration and stopped, an upgrade that keeps the administrator's edit,
# removal, and a purge that leaves the system's files as they were before the installation. The
# system is thrown away afterwards.
# Usage: checks.sh SOURCE-DIR VERSION
set -Eeuo pipefail

SRC=$(cd "${1:?usage: checks.sh SOURCE-DIR VERSION}" && pwd)
VERSION=${2:?usage: checks.sh SOURCE-DIR VERSION}
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
BUILD=$SRC/build-release
T=$(mktemp -d /tmp/quillgate-packaging.XXXXXX)

fail() { echo "FAIL: $*" >&2; exit 1; }
log() { printf '[%s +%ss] %s\n' "$(date +%H:%M:%S)" "$SECONDS" "$*"; }
trap 'echo "checks.sh: command failed (status $?) at line $LINENO: $BASH_COMMAND" >&2' ERR

# step LOG COMMAND...: runs a README command in SOURCE-DIR with its output in LOG, shown on failure.
step() {
  local out=$T/$1
  shift
  (cd "$SRC" && "$@") </dev/null >"$out" 2>&1 || { tail -n 40 "$out" >&2; fail "$* (in $SRC)"; }
}

# The files every installation holds, relative to its root, for a prefix PREFIX and its
# configuration directory ETC.
expected_files() {
  printf '%s\n' "$2/quillgate/quillgate.conf" "$1/lib/systemd/system/quillgate.service" \
    "$1/sbin/quillgate" "$1/share/doc/quillgate/README.md" | sort
}

# Every file and directory of the system with its owner, group and mode (a number for an owner
# that no longer exists), without the records of apt and dpkg, what `systemd-analyze verify`
# writes in /run/systemd, and the clone SOURCE-DIR.
system_files() {
  find / /run -xdev \( -path "$SRC" -o -path /var/cache -o -path /var/lib/apt -o -path /var/lib/dpkg \
    -o -path /var/log/apt -o -path /var/log/dpkg.log -o -path /run/systemd \) -prune \
    -o -printf '%p %u %g %m\n' | sort -u
}

# unit_value FILE KEY: the value of KEY= in a unit file.
unit_value() { sed -n "s/^$2=//p" "$1"; }

check_staging() {
  local stage=$T/stage out
  out=$(cmake --install "$BUILD" --prefix "$stage")
  diff <(cd "$stage" && find . -type f -o -type l | sed 's|^\.||' | sort) \
       <(expected_files "" "/etc") || fail "cmake --install: unexpected file list"
  [ -x "$stage/sbin/quillgate" ] || fail "the installed daemon is not executable"
  cmp "$stage/etc/quillgate/quillgate.conf" "$SRC/contrib/quillgate.conf" \
    || fail "the installed configuration is not contrib/quillgate.conf"
  [ "$(unit_value "$stage/lib/systemd/system/quillgate.service" ExecStart)" = \
    "$stage/sbin/quillgate $stage/etc/quillgate/quillgate.conf" ] \
    || fail "the unit's ExecStart does not follow the prefix $stage"
  grep -q "$stage/sbin/quillgate" <<<"$out" || fail "cmake --install did not report the binary"
  # A second install over the first keeps the administrator's configuration.
  echo "# edited by the administrator" >>"$stage/etc/quillgate/quillgate.conf"
  cmake --install "$BUILD" --prefix "$stage" >/dev/null
  grep -q "^# edited by the administrator$" "$stage/etc/quillgate/quillgate.conf" \
    || fail "a second cmake --install replaced the edited configuration"
}

check_package_file() {
  local deb=$1 field
  [ "$(dpkg-deb -f "$deb" Package)" = quillgate ] || fail "package name"
  [ "$(dpkg-deb -f "$deb" Version)" = "$VERSION" ] || fail "package version is not $VERSION"
  [ "$(dpkg-deb -f "$deb" Architecture)" = "$(dpkg --print-architecture)" ] || fail "architecture"
  local depends
  depends=$(dpkg-deb -f "$deb" Depends)
  for field in passwd libc6 libstdc++6 libfmt libspdlog libglib2.0-0; do
    grep -q "\(^\|, \)$field" <<<"$depends" || fail "Depends lacks $field: $depends"
  done
  if grep -Eq "libasan|libubsan" <<<"$depends"; then
    fail "the package holds a sanitizer build: $depends"
  fi
  diff <(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $6 }' | sort) \
       <(expected_files /usr /etc) || fail "the package holds other files than expected"
  dpkg-deb -e "$deb" "$T/control"
  [ "$(cat "$T/control/conffiles")" = /etc/quillgate/quillgate.conf ] || fail "conffiles"
  for script in postinst prerm postrm; do
    [ -x "$T/control/$script" ] || fail "$script is missing or not executable"
    sh -n "$T/control/$script" || fail "$script does not parse"
  done
  dpkg-deb -x "$deb" "$T/content"
  if readelf -S "$T/content/usr/sbin/quillgate" | grep -q "\.debug_info"; then
    fail "the packaged binary is not stripped"
  fi
}

# Succeeds when a process runs the installed binary.
installed_daemon_runs() {
  local exe
  for exe in /proc/[0-9]*/exe; do
    [ "$(readlink "$exe" 2>/dev/null)" = /usr/sbin/quillgate ] && return 0
  done
  return 1
}

check_installed() {
  [ "$(dpkg-query -W -f='${Status}' quillgate)" = "install ok installed" ] || fail "dpkg status"
  local name pw uid home shell
  IFS=: read -r name pw uid _ _ home shell < <(getent passwd quillgate) \
    || fail "no user quillgate after the installation"
  [ "$uid" -lt 1000 ] || fail "quillgate is not a system user (uid $uid)"
  [ "$shell" = /usr/sbin/nologin ] || fail "quillgate's shell is $shell"
  [ ! -e "$home" ] || fail "quillgate has a home directory $home"
  if getent group postfix >/dev/null; then
    id -nG quillgate | tr ' ' '\n' | grep -qx postfix || fail "quillgate is not in group postfix"
  fi
  diff <(dpkg -L quillgate | while read -r f; do [ -f "$f" ] && echo "$f"; done | sort) \
       <(expected_files /usr /etc) || fail "dpkg -L lists other files than expected"
  dpkg-query -W -f='${Conffiles}\n' quillgate | grep -q "^ /etc/quillgate/quillgate.conf " \
    || fail "the configuration is not a conffile"
  cmp /etc/quillgate/quillgate.conf "$SRC/contrib/quillgate.conf" || fail "installed configuration"
  local unit=/usr/lib/systemd/system/quillgate.service
  [ "$(unit_value "$unit" ExecStart)" = "/usr/sbin/quillgate /etc/quillgate/quillgate.conf" ] \
    || fail "the unit's ExecStart is $(unit_value "$unit" ExecStart)"
  if command -v systemd-analyze >/dev/null; then
    systemd-analyze verify "$unit" || fail "systemd-analyze verify $unit"
  fi
  installed_daemon_runs && fail "installing the package started the daemon"
  return 0
}

check_daemon() {
  local unit=/usr/lib/systemd/system/quillgate.service
  # The unit's user, working directory and command line, as systemd would run them.
  unshare --mount --net -- env QG_USER="$(unit_value "$unit" User)" \
    QG_WORKDIR="$(unit_value "$unit" WorkingDirectory)" QG_EXEC="$(unit_value "$unit" ExecStart)" \
    QG_TMP="$T" bash "$HERE/run_installed.sh" || fail "the installed daemon (see above)"
}

check_upgrade_and_removal() {
  local deb=$1
  echo "# edited by the administrator" >>/etc/quillgate/quillgate.conf
  timeout 120 dpkg -i "$deb" </dev/null >"$T/upgrade.out" 2>&1 \
    || { cat "$T/upgrade.out"; fail "dpkg -i over the installed package"; }
  grep -q "^# edited by the administrator$" /etc/quillgate/quillgate.conf \
    || fail "the upgrade replaced the edited configuration"
  dpkg --remove quillgate >"$T/remove.out" 2>&1 || { cat "$T/remove.out"; fail "dpkg --remove"; }
  [ "$(dpkg-query -W -f='${Status}' quillgate)" = "deinstall ok config-files" ] \
    || fail "status after removal"
  [ ! -e /usr/sbin/quillgate ] && [ ! -e /usr/lib/systemd/system/quillgate.service ] \
    || fail "removal left the binary or the unit"
  grep -q "^# edited by the administrator$" /etc/quillgate/quillgate.conf \
    || fail "removal did not keep the configuration"
  getent passwd quillgate >/dev/null || fail "removal removed the user"
  dpkg --purge quillgate >"$T/purge.out" 2>&1 || { cat "$T/purge.out"; fail "dpkg --purge"; }
  if dpkg-query -W quillgate >/dev/null 2>&1; then
    fail "dpkg still knows quillgate after purge"
  fi
  local path
  for path in /etc/quillgate /var/log/quillgate /usr/sbin/quillgate /usr/share/doc/quillgate \
              /usr/lib/systemd/system/quillgate.service; do
    [ ! -e "$path" ] || fail "purge left $path"
  done
  getent passwd quillgate >/dev/null && fail "purge left the user quillgate"
  getent group quillgate >/dev/null && fail "purge left the group quillgate"
  diff "$T/files-before" <(system_files) >"$T/files.diff" \
    || { cat "$T/files.diff" >&2; fail "purge did not restore the system's files (< before, > after)"; }
  return 0
}

log "scripts/install-deps.sh"
step install-deps.out scripts/install-deps.sh
log "scripts/package.sh"
step package.out scripts/package.sh
DEB=build-release/quillgate_${VERSION}_$(dpkg --print-architecture).deb
[ "$(tail -n 1 "$T/package.out")" = "$SRC/$DEB" ] \
  || fail "scripts/package.sh printed $(tail -n 1 "$T/package.out"), not $SRC/$DEB"
log "cmake --install into a staging prefix"
check_staging
log "package $(basename "$DEB"): metadata and contents"
check_package_file "$SRC/$DEB"
system_files >"$T/files-before"
log "apt install ./$DEB"
step install.out apt install -y "./$DEB"
check_installed
log "the installed daemon with the installed configuration"
check_daemon
log "upgrade, removal and purge"
check_upgrade_and_removal "$SRC/$DEB"
log "packaging checks passed"
