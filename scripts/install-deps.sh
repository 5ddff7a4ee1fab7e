#!/bin/sh
# Installs every Debian 12 package the build, the tests and the VM harness need.
# Non-interactive, no recommends, never autoremove.
set -eu

packages="
  build-essential cmake pkg-config git ca-certificates
  libglib2.0-dev libdbus-1-dev libdbus-glib-1-dev libjson-glib-dev
  uuid-dev libssl-dev libgtk-3-dev
  libgtest-dev libgmock-dev
  clang clang-format libclang-rt-14-dev
  dbus util-linux e2fsprogs btrfs-progs xfsprogs libnss-systemd
  linux-headers-amd64 linux-image-amd64 qemu-system-x86 busybox-static cpio kmod
  libengine-gost-openssl python3 python3-gi
  xvfb xdotool trayer openbox wmctrl imagemagick python3-dbus fonts-dejavu-core adwaita-icon-theme
  curl gdb strace iproute2 rpm chromium-headless-shell
"

missing=""
for p in $packages; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing="$missing $p"
  fi
done

if [ -n "$missing" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: missing packages:$missing (run as root)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  # The host initrd is never used: the VM boots its own initramfs.
  export INITRD=No
  apt-get update -q
  # shellcheck disable=SC2086
  apt-get install -y -q --no-install-recommends $missing
fi
