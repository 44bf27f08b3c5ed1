#!/usr/bin/env bash
# Part of the packaging test, run by run.sh inside `unshare --mount --propagation private --pid
# --fork`: makes the root tree ROOT a system of its own (ROOT bind-mounted onto itself, proc, a
# read-only sys, a small dev with the usual devices, tmpfs on /run and /tmp) and runs COMMAND
# chrooted into it. Every mount belongs to this namespace and goes with it.
# Usage: enter.sh ROOT COMMAND [ARGUMENT...]
set -Eeuo pipefail

R=${1:?usage: enter.sh ROOT COMMAND [ARGUMENT...]}
shift

mount --bind "$R" "$R"
mount -t proc proc "$R/proc"
mount -t sysfs -o ro,nosuid,nodev,noexec sysfs "$R/sys"
mount -t tmpfs -o mode=0755,nosuid,size=16m tmpfs "$R/dev"
for node in null zero full random urandom tty; do
  touch "$R/dev/$node"
  mount --bind "/dev/$node" "$R/dev/$node"
done
mkdir "$R/dev/pts" "$R/dev/shm"
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$R/dev/pts"
mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$R/dev/shm"
ln -s pts/ptmx "$R/dev/ptmx"
ln -s /proc/self/fd "$R/dev/fd"
ln -s /proc/self/fd/0 "$R/dev/stdin"
ln -s /proc/self/fd/1 "$R/dev/stdout"
ln -s /proc/self/fd/2 "$R/dev/stderr"
mount -t tmpfs -o mode=0755,nosuid,nodev tmpfs "$R/run"
mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$R/tmp"

exec chroot "$R" "$@"
