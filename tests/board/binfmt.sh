# binfmt.sh (sourced): lets this machine run i386 programs for the board's
# build steps (dpkg and its scripts in an i386 root, in a chroot).
# A kernel that runs them natively needs nothing. One that refuses them
# (Exec format error) gets qemu-i386-static registered through binfmt_misc
# with the F flag (the emulator is opened at registration, so it works
# inside a chroot), for as long as the step runs: i386_exec_end removes the
# entry again, but only one that i386_exec_begin made itself.

i386_exec_begin() {
  I386_EXEC_OWNED=0
  if i386_probe_native; then
    I386_EXEC_HOW="natively (this kernel runs i386 programs)"
    return 0
  fi
  command -v qemu-i386-static >/dev/null \
    || { echo "binfmt.sh: this kernel refuses i386 programs and qemu-i386-static (package qemu-user-static) is missing" >&2; return 1; }
  if ! mountpoint -q /proc/sys/fs/binfmt_misc; then
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
  fi
  if [ ! -e /proc/sys/fs/binfmt_misc/quillo-i386 ]; then
    # i386 ELF executables (e_machine 3), the emulator opened now (F).
    printf '%s' ':quillo-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-i386-static:F' \
      >/proc/sys/fs/binfmt_misc/register
    I386_EXEC_OWNED=1
  fi
  I386_EXEC_HOW="under qemu-i386-static through binfmt_misc (this kernel refuses i386 programs)"
}

i386_exec_end() {
  if [ "${I386_EXEC_OWNED:-0}" = 1 ] && [ -e /proc/sys/fs/binfmt_misc/quillo-i386 ]; then
    echo -1 >/proc/sys/fs/binfmt_misc/quillo-i386
  fi
  I386_EXEC_OWNED=0
}

i386_probe_native() {
  # Whether the kernel itself runs i386 programs (cmake/i386-probe.sh).
  sh "$(dirname "${BASH_SOURCE[0]}")/../../cmake/i386-probe.sh"
}
