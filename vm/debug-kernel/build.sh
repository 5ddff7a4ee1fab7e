#!/bin/sh
# Builds the VM harness's debug kernel from Debian's linux-source-6.1: KASAN,
# lockdep, kmemleak, UBSAN bounds and the other checkers of debug.config, on a
# small config.  Once per source version and fragment: the result is cached
# outside the tree, and a second run only prints where it lies.
#
#   vm/debug-kernel/build.sh [--jobs N] [--cache DIR]
#
# The cache (default /var/cache/nrv-debug-kernel, or $NRV_DEBUG_KERNEL_CACHE)
# holds the unpacked source, then one directory per build,
# <source version>-<fragment hash>, laid out as the harness takes it:
#   vmlinuz                      the kernel
#   lib/modules/<release>/       its modules, depmod'ed
#   lib/modules/<release>/build  the build tree, for out-of-tree modules
# and "current", a link to the newest.  Configure with
# -DNRV_VM_KERNEL=debug (or the directory) to build our modules against it
# and boot it in every VM test; see vm/README.md.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
fragment=$here/debug.config
cache=${NRV_DEBUG_KERNEL_CACHE:-/var/cache/nrv-debug-kernel}
jobs=$(nproc)
while [ $# -gt 0 ]; do
	case "$1" in
	--jobs) jobs=$2; shift 2 ;;
	--cache) cache=$2; shift 2 ;;
	*) echo "usage: $0 [--jobs N] [--cache DIR]" >&2; exit 2 ;;
	esac
done

# build tools and the source; never autoremove, nothing interactive
need="linux-source-6.1 build-essential bc bison flex libelf-dev libssl-dev cpio kmod xz-utils"
missing=
for p in $need; do
	dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing="$missing $p"
done
if [ -n "$missing" ]; then
	[ "$(id -u)" -eq 0 ] || { echo "debug-kernel: missing packages:$missing (run as root)" >&2; exit 1; }
	export DEBIAN_FRONTEND=noninteractive
	apt-get update -q
	# shellcheck disable=SC2086
	apt-get install -y -q --no-install-recommends $missing
fi

srcver=$(dpkg-query -W -f='${Version}' linux-source-6.1)
key=$srcver-$(sha256sum "$fragment" | cut -c1-12)
out=$cache/$key
mkdir -p "$cache"
# one build at a time per cache; a second caller waits and finds it done
exec 9>"$cache/.lock"
flock 9
if [ -f "$out/.done" ]; then
	ln -sfn "$key" "$cache/current"
	echo "debug-kernel: already built: $out"
	exit 0
fi

src=$cache/src-$srcver
if [ ! -f "$src/.unpacked" ]; then
	rm -rf "$src"
	mkdir -p "$src"
	echo "debug-kernel: unpacking linux-source-6.1 $srcver"
	tar -xf /usr/src/linux-source-6.1.tar.xz -C "$src" --strip-components=1
	touch "$src/.unpacked"
fi

# An interrupted build resumes in its tree: kbuild remakes only what the
# configuration below changes.
obj=$out/obj
mkdir -p "$obj"
start=$(date +%s)
make -s -C "$src" O="$obj" x86_64_defconfig
"$src/scripts/kconfig/merge_config.sh" -m -O "$obj" "$obj/.config" "$fragment" >/dev/null
make -s -C "$src" O="$obj" olddefconfig
# A checker that Kconfig dropped (a dependency missing) would pass every
# test silently: each line of the fragment must stand in the result.
bad=0
while IFS= read -r line; do
	case "$line" in
	CONFIG_*=*) want=$line ;;
	"# CONFIG_"*" is not set") want=$line ;;
	*) continue ;;
	esac
	name=$(printf '%s' "$want" | sed -E 's/^# //; s/[= ].*//')
	got=$(grep -E "^$name=|^# $name is not set" "$obj/.config" || echo "# $name is not set")
	if [ "$got" != "$want" ]; then
		echo "debug-kernel: $name: asked \"$want\", got \"$got\"" >&2
		bad=1
	fi
done <"$fragment"
[ "$bad" -eq 0 ] || exit 1

echo "debug-kernel: building with -j$jobs into $obj"
make -s -C "$src" O="$obj" -j"$jobs" bzImage modules
make -s -C "$src" O="$obj" INSTALL_MOD_PATH="$out" INSTALL_MOD_STRIP=1 modules_install
release=$(cat "$obj/include/config/kernel.release")
cp "$obj/arch/x86/boot/bzImage" "$out/vmlinuz"
cp "$obj/System.map" "$out/System.map"
rm -f "$out/lib/modules/$release/build" "$out/lib/modules/$release/source"
ln -s "$obj" "$out/lib/modules/$release/build"
touch "$out/.done"
ln -sfn "$key" "$cache/current"
echo "debug-kernel: $release built in $(($(date +%s) - start)) s with -j$jobs on $(nproc) cores: $out"
