#!/usr/bin/python3
"""initramfs.py ROOT KERNEL_VERSION INIT OUT: the board's initramfs for one
kernel of the board root: busybox (static i386, from the root), the init
script, and the modules that mount the virtio disk's ext4, each after what
it depends on (from the root's modules.dep). A module the kernel has built
in is simply not there. Written as a gzip'ed newc cpio by cpio(1)."""

import os
import shutil
import subprocess
import sys
import tempfile

WANTED = ("virtio_pci", "virtio_blk", "crc32c_generic", "ext4")


def load_order(moddir):
    deps = {}
    with open(os.path.join(moddir, "modules.dep")) as f:
        for line in f:
            path, _, rest = line.partition(":")
            deps[path] = rest.split()
    by_name = {os.path.basename(p).split(".ko")[0].replace("-", "_"): p for p in deps}
    order = []

    def visit(path):
        if path in order:
            return
        for d in deps.get(path, []):
            visit(d)
        order.append(path)

    for name in WANTED:
        if name in by_name:
            visit(by_name[name])
    return order


def main():
    root, version, init, out = sys.argv[1:5]
    moddir = os.path.join(root, "lib/modules", version)
    with tempfile.TemporaryDirectory() as tmp:
        os.makedirs(os.path.join(tmp, "bin"))
        shutil.copy2(os.path.join(root, "bin/busybox"), os.path.join(tmp, "bin/busybox"))
        shutil.copy2(init, os.path.join(tmp, "init"))
        os.chmod(os.path.join(tmp, "init"), 0o755)
        order = load_order(moddir)
        for rel in order:
            dest = os.path.join(tmp, rel)
            os.makedirs(os.path.dirname(dest), exist_ok=True)
            shutil.copy2(os.path.join(moddir, rel), dest)
        with open(os.path.join(tmp, "load"), "w") as f:
            f.write("".join(m + "\n" for m in order))
        files = subprocess.run(["find", "."], cwd=tmp, check=True, capture_output=True).stdout
        with open(out, "wb") as f:
            cpio = subprocess.Popen(["cpio", "--quiet", "-o", "-H", "newc", "-R", "0:0"], cwd=tmp,
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE)
            gz = subprocess.Popen(["gzip", "-9"], stdin=cpio.stdout, stdout=f)
            cpio.stdout.close()
            cpio.communicate(files)
            if gz.wait() != 0 or cpio.returncode != 0:
                sys.exit("initramfs.py: cpio failed")
    print("%s: %s" % (version, " ".join(os.path.basename(m) for m in order)))


if __name__ == "__main__":
    main()
