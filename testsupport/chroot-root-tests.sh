#!/bin/sh
# Runs root test programs in a chroot whose "/" is not a mount point, as
# package builders run them: a directory with read-only binds of the host's
# system folders, /dev, /proc and /sys, a plain /tmp, and the project and
# build trees (read-only) at their own paths.  Everything is mounted in a
# private mount namespace of this script and goes with it.
#
#   chroot-root-tests.sh [--tree DIR]... -- PROGRAM...
#
# Each GoogleTest case of each PROGRAM runs on its own, as CTest runs it.
# Prints a line per case and ends with "testsupport.chroot: N passed, N
# failed"; exits 77 (skipped) when not run as root.
set -u
name=testsupport.chroot

if [ "${1:-}" != --inner ]; then
	[ "$(id -u)" = 0 ] || { echo "$name: needs root; skipped"; exit 77; }
	command -v unshare >/dev/null 2>&1 || { echo "$name: unshare (util-linux) is missing"; exit 1; }
	work=$(mktemp -d /tmp/nrv-chroot.XXXXXX) || exit 1
	unshare --mount --propagation unchanged sh "$0" --inner "$work" "$@"
	rc=$?
	# Only plain folders and links are left here: the mounts lived in the
	# namespace that has just ended (--one-file-system: should one still be
	# there, it stops the removal).
	rm -rf --one-file-system "$work"
	exit $rc
fi
work=$2
shift 2
trees=
while [ $# -gt 0 ]; do
	case "$1" in
	--tree) trees="$trees$2
" && shift 2 ;;
	--) shift && break ;;
	*) echo "$name: unknown option $1" >&2 && exit 2 ;;
	esac
done
[ $# -gt 0 ] || { echo "$name: no test program given" >&2; exit 2; }

die() {
	echo "$name: $*"
	echo "$name: 0 passed, 1 failed"
	exit 1
}

# This namespace's mounts must not reach the one it was copied from.  Where
# "/" here is itself no mount point (this script in a chroot), the work
# folder gets a private mount of its own instead.
if ! mount --make-rprivate / 2>/dev/null; then
	mount --bind "$work" "$work" && mount --make-rprivate "$work" || die "cannot make $work private"
	trap 'umount -l "$work"' EXIT
fi

root=$work/root
mkdir "$root" || die "cannot make $root"
for d in usr etc bin sbin lib lib32 lib64 libx32 var opt; do
	if [ -L "/$d" ]; then
		ln -s "$(readlink "/$d")" "$root/$d"
	elif [ -d "/$d" ]; then
		mkdir "$root/$d" && mount --rbind "/$d" "$root/$d" && mount -o remount,bind,ro "$root/$d" ||
			die "cannot bind /$d"
	fi
done
mkdir "$root/dev" "$root/proc" "$root/sys" "$root/run" "$root/tmp" && chmod 1777 "$root/tmp" || die "cannot make the folders"
mount --rbind /dev "$root/dev" && mount -t proc proc "$root/proc" && mount --rbind /sys "$root/sys" ||
	die "cannot mount /dev, /proc or /sys"
# Parents first; a tree inside one already bound (or inside a system folder)
# is there already.
sorted=$(printf '%s' "$trees" | LC_ALL=C sort -u)
while IFS= read -r t; do
	[ -n "$t" ] || continue
	t=$(cd "$t" && pwd) || die "no tree $t"
	[ -d "$root$t" ] && continue
	mkdir -p "$root$t" && mount --rbind "$t" "$root$t" && mount -o remount,bind,ro "$root$t" || die "cannot bind $t"
done <<EOF_TREES
$sorted
EOF_TREES

# The case this is about: no mount has the chroot's "/" as its mount point.
chroot "$root" /bin/sh -c 'while read -r _ _ _ _ point _; do [ "$point" = / ] && exit 1; done < /proc/self/mountinfo; exit 0' ||
	die "the chroot's / is a mount point: the case is not shown"

passed=0 failed=0 skipped=0
log=$work/case.log
for prog in "$@"; do
	[ -x "$prog" ] || die "no test program $prog"
	dir=$(dirname "$prog")
	# "Suite." lines, then "  Case" lines; comments ("# GetParam() = ...") cut
	cases=$(chroot "$root" "$prog" --gtest_list_tests | sed 's/ *#.*//' |
		awk '/^[^ ]/ { suite = $1; next } /^  / { print suite $1 }') || die "cannot list the cases of $prog"
	for c in $cases; do
		case "$c" in *DISABLED_*) continue ;; esac
		env -u TMPDIR HOME=/tmp timeout 300 chroot "$root" /bin/sh -c 'cd "$1" && exec "$2" --gtest_filter="$3"' \
			sh "$dir" "$prog" "$c" > "$log" 2>&1
		rc=$?
		if [ $rc -ne 0 ]; then
			failed=$((failed + 1))
			echo "not ok - $(basename "$prog") $c (exit $rc)"
			tail -n 30 "$log" | sed 's/^/  | /'
		elif grep -q '^\[  SKIPPED \]' "$log"; then
			skipped=$((skipped + 1))
			echo "skipped - $(basename "$prog") $c: $(grep -m1 -A1 ': Skipped$' "$log" | tail -n 1)"
		else
			passed=$((passed + 1))
			echo "ok - $(basename "$prog") $c"
		fi
	done
done
[ $skipped -eq 0 ] || echo "$name: $skipped skipped"
echo "$name: $passed passed, $failed failed"
[ $failed -eq 0 ] && [ $passed -gt 0 ]
