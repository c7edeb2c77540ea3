#!/bin/sh
# i386-probe.sh: exit status 0 when this machine's kernel itself runs i386
# programs, 1 when it does not (it refuses them, "Exec format error", or
# only an emulator registered through binfmt_misc would run them, which
# is no native run). The test program is a tiny static i386 ELF written out
# here (exit(0) through int 0x80), so the probe needs no compiler, no
# multilib and no i386 libraries. Used by cmake/i386.cmake and by the board
# image's build (tests/board/binfmt.sh).
for e in /proc/sys/fs/binfmt_misc/*; do
  [ -f "$e" ] || continue
  if grep -qs '^enabled' "$e" && grep -qs '^interpreter .*qemu-i386' "$e"; then
    exit 1
  fi
done
f=$(mktemp "${TMPDIR:-/tmp}/i386-probe.XXXXXX") || exit 1
# ELF header, one loadable segment, then: mov eax,1; xor ebx,ebx; int 0x80
printf '\177\105\114\106\001\001\001\000\000\000\000\000\000\000\000\000\002\000\003\000\001\000\000\000\124\200\004\010\064\000\000\000\000\000\000\000\000\000\000\000\064\000\040\000\001\000\000\000\000\000\000\000\001\000\000\000\000\000\000\000\000\200\004\010\000\200\004\010\135\000\000\000\135\000\000\000\005\000\000\000\000\020\000\000\270\001\000\000\000\061\333\315\200' >"$f"
chmod 0755 "$f"
if "$f" 2>/dev/null; then st=0; else st=1; fi
rm -f "$f"
exit $st
