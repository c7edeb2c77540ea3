#!/bin/sh
# finish-deb.sh DEB [MULTI_ARCH]
# Finishes a package CPack made, in place, with what CPack cannot do:
#   - the Multi-Arch field (foreign, same or none);
#   - static libraries stripped of their debug sections, deterministically,
#     and every object and program of the compiler's .comment notes, as
#     Debian's own packages are;
#   - documents over 4 kB in /usr/share/doc compressed, as Debian does
#     (examples stay as they are, to be copied and built);
#   - every file dated, and the archive built, at the time of the package's
#     latest changelog entry, owned by root: two builds of one version give
#     the same bytes.
# The md5sums follow the changed files.
set -eu
deb=$1 multiarch=${2:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/quillo-finish.XXXXXX")
trap 'rm -rf "$work"' EXIT
tree=$work/tree
dpkg-deb -R "$deb" "$tree"
pkg=$(sed -n 's/^Package: //p' "$tree/DEBIAN/control")

if [ -n "$multiarch" ]; then
  sed -i -e "/^Multi-Arch: /d" -e "/^Architecture: /a Multi-Arch: $multiarch" "$tree/DEBIAN/control"
fi

find "$tree" -path "$tree/DEBIAN" -prune -o -type f -name '*.a' -print | while read -r lib; do
  strip --strip-debug --remove-section=.comment --remove-section=.note --enable-deterministic-archives "$lib"
done
find "$tree" -path "$tree/DEBIAN" -prune -o -type f -perm -u+x -print | while read -r exe; do
  if [ "$(head -c 4 "$exe" | od -An -c | tr -d ' ')" = '177ELF' ]; then
    strip --remove-section=.comment --remove-section=.note "$exe"
  fi
done

find "$tree/usr/share/doc" -type f -size +4k ! -name '*.gz' ! -name copyright \
  ! -path '*/examples/*' 2>/dev/null | while read -r doc; do
  gzip -9n "$doc"
done

(cd "$tree" && find . -path ./DEBIAN -prune -o -type f -print | sed 's|^\./||' | LC_ALL=C sort \
  | xargs -r -d '\n' md5sum) >"$work/md5sums"
mv "$work/md5sums" "$tree/DEBIAN/md5sums"
chmod 0644 "$tree/DEBIAN/md5sums"

changelog=$(ls "$tree/usr/share/doc/$pkg"/changelog*.gz)
SOURCE_DATE_EPOCH=$(zcat "$changelog" | dpkg-parsechangelog -l - -S Timestamp)
export SOURCE_DATE_EPOCH
find "$tree" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
dpkg-deb --root-owner-group -b "$tree" "$deb" >/dev/null
