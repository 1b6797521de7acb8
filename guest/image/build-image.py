#!/usr/bin/python3
"""Builds the guest's root file system image and the initramfs that mounts it.

  rootfs.erofs    read-only erofs image: the Debian packages of packages.txt
                  with everything they depend on, fetched with apt-get and
                  unpacked offline (nothing is installed on this machine),
                  plus the agent as /usr/bin/quorrel-http and the
                  quorrel_http Python module
  rootfs.cpio.gz  initramfs holding only the agent as /init; the agent
                  mounts the image (the VMM maps it as /dev/pmem0) under a
                  tmpfs layer and makes that the root

What package maintainer scripts would have done is done here: the
alternatives their postinst scripts register (BLAS and LAPACK for numpy),
byte-compiled Python (hash-based .pyc, independent of mtimes), busybox's
applets, and matplotlib's font cache with Agg as its default backend.

Both outputs are deterministic: two builds from the same inputs (agent,
these scripts, the package list and the exact .deb files apt chooses) are
byte-identical. The result is cached under --cache keyed by those inputs.

usage: build-image.py --agent PATH --image OUT --initramfs OUT [--cache DIR]
                      [--packages FILE] [--no-cache]
"""

import argparse
import compileall
import filecmp
import gzip
import hashlib
import importlib.util
import os
import py_compile
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
FIXED_MTIME = 1700000000
FIXED_UUID = "3f6c1b2e-5a4d-4e1f-9c7b-0d2a8e6f4b31"
PY_VERSION = "3.11"
# Bump when this script changes what it builds.
RECIPE = 1

# Documentation and translations nobody reads in a sandbox.
EXCLUDED_DIRS = ("usr/share/doc", "usr/share/man", "usr/share/info", "usr/share/locale", "usr/share/lintian",
                 "usr/share/bug", "usr/share/gtk-doc")
# Mount points and writable places the agent and programs expect.
IMAGE_DIRS = (("dev", 0o755), ("proc", 0o555), ("sys", 0o555), ("tmp", 0o1777), ("run", 0o755),
              ("sandbox", 0o755), ("root", 0o700), ("usr/local/bin", 0o755), ("mnt", 0o755))
BUSYBOX_SKIP = {"init", "linuxrc", "bash"}
ALTERNATIVE = re.compile(r"update-alternatives\s+--install\s+(\S+)\s+(\S+)\s+(\S+)\s+(\d+)")


def load_rootfs_module():
    found = importlib.util.spec_from_file_location("build_rootfs", os.path.join(HERE, "build-rootfs.py"))
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


rootfs = load_rootfs_module()


class BuildError(Exception):
    pass


def run(args, **kwargs):
    result = subprocess.run(args, capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
        raise BuildError(f"{' '.join(args[:3])} ... failed ({result.returncode}):\n"
                         f"{(result.stderr or result.stdout).strip()}")
    return result.stdout


def read_packages(path):
    """(wanted, left_out) package names of a package list file."""
    wanted, left_out = [], []
    with open(path) as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            if line.startswith("!"):
                left_out.append(line[1:].strip())
            else:
                wanted.append(line)
    if not wanted:
        raise BuildError(f"{path} names no package")
    return wanted, left_out


def unavailable_packages(names):
    """Names apt knows no installable version of."""
    out = subprocess.run(["apt-cache", "policy", *names], capture_output=True, text=True).stdout
    candidates = dict(re.findall(r"^(\S+):\n\s+Installed: .*\n\s+Candidate: (.*)$", out, re.M))
    return [n for n in names if candidates.get(n, "(none)") == "(none)"]


def architecture_of(name):
    out = run(["apt-cache", "show", "--no-all-versions", name])
    m = re.search(r"^Architecture: (\S+)$", out, re.M)
    return m.group(1) if m else "all"


class Apt:
    """apt-get resolving and fetching for an empty system: a status file of
    its own that lists only the left-out packages (as installed, so that
    nothing depending on them pulls them in), and its own archive directory."""

    def __init__(self, workdir, archives, left_out):
        self.archives = archives
        os.makedirs(os.path.join(archives, "partial"), exist_ok=True)
        status = os.path.join(workdir, "status")
        with open(status, "w") as f:
            for name in left_out:
                f.write(f"Package: {name}\nStatus: install ok installed\nVersion: 999\n"
                        f"Architecture: {architecture_of(name)}\nMaintainer: none\n"
                        f"Description: left out of the guest image\n\n")
        self.options = ["-q", "-y", "-o", f"Dir::State::status={status}", "-o", "Debug::NoLocking=1",
                        "-o", "APT::Install-Recommends=false", "-o", "APT::Get::AllowUnauthenticated=false"]
        # apt lists only what its archive directory lacks, so resolving
        # looks at an empty one.
        self.empty_archives = os.path.join(workdir, "resolve")
        os.makedirs(os.path.join(self.empty_archives, "partial"))

    def resolve(self, wanted):
        """[(file name, size)] of every package to unpack."""
        out = run(["apt-get", *self.options, "-o", f"Dir::Cache::archives={self.empty_archives}", "--print-uris",
                   "install", *wanted])
        debs = []
        for line in out.splitlines():
            # Packages from the security archive come without a checksum.
            m = re.match(r"^'[^']+' (\S+\.deb) (\d+) ?(\S*)$", line)
            if m:
                debs.append((m.group(1), int(m.group(2))))
        if not debs:
            raise BuildError("apt-get resolved no package to fetch")
        return sorted(debs)

    def fetch(self, wanted, debs):
        missing = [d for d in debs if not os.path.isfile(os.path.join(self.archives, d[0]))]
        if missing:
            print(f"build-image: fetching {len(missing)} of {len(debs)} packages", flush=True)
            try:
                run(["apt-get", *self.options, "-o", f"Dir::Cache::archives={self.archives}", "--download-only",
                     "install", *wanted])
            except BuildError as e:
                raise BuildError(f"{e}\n(if the package lists are old, run apt-get update)") from None
        for name, size in debs:
            path = os.path.join(self.archives, name)
            if not os.path.isfile(path) or os.path.getsize(path) != size:
                raise BuildError(f"package file missing after download: {path}")
        return [os.path.join(self.archives, d[0]) for d in debs]


def alternatives_of(postinst):
    """(link, name, path, priority) of every alternative a postinst installs."""
    text = postinst.replace("\\\n", " ")
    return [(m.group(1), m.group(2), m.group(3), int(m.group(4))) for m in ALTERNATIVE.finditer(text)]


def postinst_of(deb):
    result = subprocess.run(["dpkg-deb", "--info", deb, "postinst"], capture_output=True, text=True)
    return result.stdout if result.returncode == 0 else ""


class Staging:
    def __init__(self, root):
        self.root = root

    def path(self, guest_path):
        return os.path.join(self.root, guest_path.lstrip("/"))

    def lexists(self, guest_path):
        return os.path.lexists(self.path(guest_path))

    def link(self, guest_path, target):
        host = self.path(guest_path)
        os.makedirs(os.path.dirname(host), exist_ok=True)
        if os.path.lexists(host):
            os.remove(host)
        os.symlink(target, host)

    def write(self, guest_path, data, mode=0o644):
        host = self.path(guest_path)
        os.makedirs(os.path.dirname(host), exist_ok=True)
        if os.path.lexists(host):
            os.remove(host)
        with open(host, "wb") as f:
            f.write(data)
        os.chmod(host, mode)

    def unpack(self, debs):
        # Debian's merged /usr: packages still ship /bin, /lib and friends,
        # which land in /usr through these links.
        for top in ("bin", "sbin", "lib", "lib64"):
            os.makedirs(self.path(f"/usr/{top}"), exist_ok=True)
            self.link(f"/{top}", f"usr/{top}")
        for deb in debs:
            tar = subprocess.Popen(["dpkg-deb", "--fsys-tarfile", deb], stdout=subprocess.PIPE)
            extract = subprocess.run(["tar", "-x", "--keep-directory-symlink", "--no-same-owner", "-C", self.root],
                                     stdin=tar.stdout, capture_output=True, text=True)
            tar.stdout.close()
            if tar.wait() != 0 or extract.returncode != 0:
                raise BuildError(f"unpacking {os.path.basename(deb)} failed: {extract.stderr.strip()}")
        for excluded in EXCLUDED_DIRS:
            shutil.rmtree(self.path(excluded), ignore_errors=True)

    def apply_alternatives(self, debs):
        chosen = {}
        for deb in debs:
            for link, name, path, priority in alternatives_of(postinst_of(deb)):
                if self.lexists(path) and (name not in chosen or priority > chosen[name][2]):
                    chosen[name] = (link, path, priority)
        for name in sorted(chosen):
            link, path, _ = chosen[name]
            self.link(link, path)
        return sorted(chosen)

    def add_busybox_applets(self):
        busybox = self.path("/usr/bin/busybox")
        listing = run([busybox, "--list-full"])
        for entry in sorted(listing.split()):
            name = os.path.basename(entry)
            if name in BUSYBOX_SKIP:
                continue
            guest = f"/usr/sbin/{name}" if "sbin/" in entry else f"/usr/bin/{name}"
            if not self.lexists(guest):
                self.link(guest, "/usr/bin/busybox")

    def set_matplotlib_backend(self):
        """Agg as the default backend: the guest has no display."""
        for guest in ("/etc/matplotlibrc", "/usr/share/matplotlib/mpl-data/matplotlibrc"):
            host = self.path(guest)
            if os.path.isfile(host) and not os.path.islink(host):
                with open(host) as f:
                    text = f.read()
                text, count = re.subn(r"^backend\s*:.*$", "backend: Agg", text, flags=re.M)
                if count == 0:
                    text += "\nbackend: Agg\n"
                self.write(guest, text.encode())

    def precompile_python(self):
        """Hash-based .pyc files (the guest never compiles, and the bytes do
        not depend on mtimes) for the standard library and dist-packages."""
        if sys.version_info[:2] != tuple(int(p) for p in PY_VERSION.split(".")):
            raise BuildError(f"byte-compiling needs Python {PY_VERSION}, this is {sys.version.split()[0]}")
        for guest in (f"/usr/lib/python{PY_VERSION}", "/usr/lib/python3/dist-packages"):
            compileall.compile_dir(self.path(guest), ddir=guest, quiet=2, workers=os.cpu_count() or 1,
                                   invalidation_mode=py_compile.PycInvalidationMode.UNCHECKED_HASH)

    def in_chroot(self, *command):
        env = {"PATH": "/usr/bin:/bin", "HOME": "/root", "LANG": "C.UTF-8", "PYTHONHASHSEED": "0",
               "PYTHONDONTWRITEBYTECODE": "1"}
        return run([shutil.which("chroot") or "/usr/sbin/chroot", self.root, *command], env=env)

    def check_and_warm(self):
        """Runs the image's own programs once: every library resolves, the
        stack imports, and matplotlib writes its font cache (under /root,
        where the guest's HOME finds it)."""
        if os.geteuid() != 0:
            print("build-image: not root, so the programs of the image are not tried and matplotlib builds its "
                  "font cache on first use", file=sys.stderr)
            return
        self.in_chroot("/usr/bin/python3", "-c",
                       "import numpy, pandas, PIL, matplotlib, matplotlib.pyplot as plt; "
                       "assert matplotlib.get_backend().lower() == 'agg', matplotlib.get_backend()")
        self.in_chroot("/usr/bin/node", "-e", "process.exit(0)")
        self.in_chroot("/usr/bin/bash", "-c", "true")
        self.in_chroot("/usr/bin/sh", "-c", "true")

    def finish(self, agent):
        for guest, mode in IMAGE_DIRS:
            os.makedirs(self.path(guest), exist_ok=True)
            os.chmod(self.path(guest), mode)
        for guest, text in rootfs.ETC_FILES.items():
            self.write(guest, text.encode())
        if not self.lexists("/usr/bin/python"):
            self.link("/usr/bin/python", f"python{PY_VERSION}")
        with open(agent, "rb") as f:
            self.write("/usr/bin/quorrel-http", f.read(), 0o755)
        with open(os.path.join(HERE, "python", "quorrel_http.py"), "rb") as f:
            self.write(f"/usr/lib/python{PY_VERSION}/quorrel_http.py", f.read())


def build_erofs(staging_root, output):
    # Uncompressed, with no file data inlined into inodes: erofs serves
    # such files with DAX. Owners, times and the UUID are fixed.
    run(["mkfs.erofs", "--quiet", "-E", "noinline_data", f"-T{FIXED_MTIME}", f"-U{FIXED_UUID}", "--all-root", "-x-1",
         output, staging_root])


def build_initramfs(agent, output):
    archive = rootfs.Archive()
    for d, mode in (("/dev", 0o755), ("/proc", 0o555), ("/sys", 0o555), ("/image", 0o755), ("/layer", 0o755),
                    ("/newroot", 0o755)):
        archive.add_dir(d, mode)
    archive.add_file("/init", agent, 0o755)
    with open(output, "wb") as raw:
        with gzip.GzipFile(filename="", mode="wb", fileobj=raw, compresslevel=6, mtime=0) as gz:
            archive.write_cpio(gz)


def install(source, dest):
    """Copies `source` to `dest` unless it already holds the same bytes: a
    file left alone keeps its identity (VMs key their golden images by it)."""
    if os.path.isfile(dest) and filecmp.cmp(source, dest, shallow=False):
        return
    shutil.copyfile(source, dest + ".tmp")
    os.chmod(dest + ".tmp", 0o644)
    os.replace(dest + ".tmp", dest)


def input_key(agent, packages_file, files):
    h = hashlib.sha256()
    h.update(f"recipe {RECIPE} python {sys.version.split()[0]}\n".encode())
    erofs = subprocess.run(["dpkg-query", "-W", "-f=${Version}", "erofs-utils"], capture_output=True, text=True)
    h.update(f"erofs-utils {erofs.stdout.strip()}\n".encode())
    for path in (agent, packages_file, __file__, os.path.join(HERE, "build-rootfs.py"),
                 os.path.join(HERE, "python", "quorrel_http.py")):
        with open(path, "rb") as f:
            h.update(hashlib.sha256(f.read()).digest())
    for path in files:
        with open(path, "rb") as f:
            h.update(f"{os.path.basename(path)} {hashlib.file_digest(f, 'sha256').hexdigest()}\n".encode())
    return h.hexdigest()[:16]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--agent", required=True)
    parser.add_argument("--image", required=True)
    parser.add_argument("--initramfs", required=True)
    parser.add_argument("--packages", default=os.path.join(HERE, "packages.txt"))
    parser.add_argument("--cache", default=os.path.join(
        os.environ.get("XDG_CACHE_HOME", os.path.expanduser("~/.cache")), "quorrel"))
    parser.add_argument("--no-cache", action="store_true", help="build even when a cached result exists")
    args = parser.parse_args()

    try:
        wanted, left_out = read_packages(args.packages)
        unknown = unavailable_packages(wanted + left_out)
        if unknown:
            raise BuildError(f"Debian package not available: {', '.join(unknown)} "
                             f"(check the name in {args.packages}; run apt-get update if it is new)")
        os.makedirs(args.cache, exist_ok=True)
        with tempfile.TemporaryDirectory(dir=args.cache, prefix="image-build.") as work:
            apt = Apt(work, os.path.join(args.cache, "debs"), left_out)
            debs = apt.resolve(wanted)
            files = apt.fetch(wanted, debs)
            key = input_key(args.agent, args.packages, files)
            cached = os.path.join(args.cache, "image", key)
            if args.no_cache or not os.path.isfile(os.path.join(cached, "rootfs.erofs")):
                build(args, files, work, cached)
            else:
                print(f"build-image: cached image {key}")
            for name, dest in (("rootfs.erofs", args.image), ("rootfs.cpio.gz", args.initramfs)):
                install(os.path.join(cached, name), dest)
    except BuildError as e:
        print(f"build-image: {e}", file=sys.stderr)
        return 1
    return 0


def build(args, files, work, cached):
    staging = Staging(os.path.join(work, "root"))
    os.makedirs(staging.root)
    staging.unpack(files)
    chosen = staging.apply_alternatives(files)
    staging.add_busybox_applets()
    staging.set_matplotlib_backend()
    staging.finish(args.agent)
    staging.precompile_python()
    staging.check_and_warm()
    out = cached + ".tmp"
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    build_erofs(staging.root, os.path.join(out, "rootfs.erofs"))
    build_initramfs(args.agent, os.path.join(out, "rootfs.cpio.gz"))
    shutil.rmtree(cached, ignore_errors=True)
    os.replace(out, cached)
    size = os.path.getsize(os.path.join(cached, "rootfs.erofs"))
    print(f"build-image: {len(files)} packages, alternatives {', '.join(chosen) or 'none'}, "
          f"image {size} bytes ({size // 1048576} MiB)")


if __name__ == "__main__":
    sys.exit(main())
