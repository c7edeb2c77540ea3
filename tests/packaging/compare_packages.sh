#!/usr/bin/env bash
# compare_packages.sh DEB_A DEB_B
# Two builds of one package from the same sources, in different folders or
# under different versions, must hold the same files: the same names,
# modes, link targets and bytes, the same maintainer scripts and the same
# control fields. What carries the version is left out: the Version field,
# the changelog (a rebuild adds an entry), that file's md5sums line and the
# Installed-Size, which counts the changelog (the other files' sizes are
# compared one by one).
# Exit 0 when they match; otherwise every difference is listed, with the
# build paths found in a differing file (the usual cause).
set -euo pipefail
a=$1 b=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/quillo-compare.XXXXXX")
trap 'rm -rf "$work"' EXIT
for side in a b; do
  deb=$a; [ $side = b ] && deb=$b
  mkdir -p "$work/$side"
  dpkg-deb -R "$deb" "$work/$side/tree"
  (cd "$work/$side/tree" && find . -path ./DEBIAN/md5sums -prune -o -printf '%M %P -> %l\n' | LC_ALL=C sort) \
    | grep -v ' usr/share/doc/[^/]*/changelog[^ ]*\.gz -> $' >"$work/$side/list"
  grep -Ev '^(Version|Installed-Size): ' "$work/$side/tree/DEBIAN/control" >"$work/$side/control"
  grep -v ' usr/share/doc/[^/]*/changelog[^ ]*\.gz$' "$work/$side/tree/DEBIAN/md5sums" >"$work/$side/md5sums"
done
status=0
if ! diff -u "$work/a/list" "$work/b/list" >"$work/list.diff"; then
  echo "compare_packages: the file lists differ:"; cat "$work/list.diff"; status=1
fi
if ! diff -u "$work/a/control" "$work/b/control"; then
  echo "compare_packages: the control fields differ"; status=1
fi
while read -r mode path _; do
  case $mode in -*) ;; *) continue ;; esac
  [ "$path" = DEBIAN/control ] && continue
  [ -f "$work/b/tree/$path" ] || continue
  if ! cmp -s "$work/a/tree/$path" "$work/b/tree/$path"; then
    echo "compare_packages: $path differs ($(cmp -l "$work/a/tree/$path" "$work/b/tree/$path" 2>/dev/null | wc -l) bytes)"
    strings "$work/b/tree/$path" | grep -E '^/.*/(build|pkg-)[^ ]*' | sort -u | head -n 5 | sed 's/^/  build path: /'
    status=1
  fi
done <"$work/a/list"
if ! diff -q "$work/a/md5sums" "$work/b/md5sums" >/dev/null; then
  echo "compare_packages: the md5sums differ"; status=1
fi
[ $status = 0 ] && echo "ok: $(basename "$a") and $(basename "$b") hold the same files"
exit $status
