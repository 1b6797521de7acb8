"""guest/image/build-image.py: the root file system image build.

Run by scripts/test.sh after the guest image is built (the .deb files are
then in ~/.cache/quorrel/debs and nothing is fetched)."""
import glob
import importlib.util
import os
import pathlib
import subprocess

import pytest

REPOSITORY = pathlib.Path(__file__).resolve().parents[2]
BUILDER = REPOSITORY / "guest" / "image" / "build-image.py"
CACHE = pathlib.Path(os.environ.get("QUORREL_CACHE_DIR",
                                    pathlib.Path(os.environ.get("XDG_CACHE_HOME", pathlib.Path.home() / ".cache"))
                                    / "quorrel"))

_found = importlib.util.spec_from_file_location("build_image", BUILDER)
build_image = importlib.util.module_from_spec(_found)
_found.loader.exec_module(build_image)


def newest_agent():
    agents = sorted(glob.glob(str(CACHE / "agent" / "*" / "quorrel-agent")), key=os.path.getmtime)
    if not agents:
        pytest.skip("no agent built yet (run guest/image/build.sh)")
    return agents[-1]


def build(tmp_path, name, *extra, packages=None):
    out = tmp_path / name
    out.mkdir()
    args = ["/usr/bin/python3", str(BUILDER), "--agent", newest_agent(), "--cache", str(CACHE),
            "--image", str(out / "rootfs.erofs"), "--initramfs", str(out / "rootfs.cpio.gz"), *extra]
    if packages is not None:
        args += ["--packages", str(packages)]
    return out, subprocess.run(args, capture_output=True, text=True)


def test_a_package_apt_does_not_know_stops_the_build_with_its_name(tmp_path):
    packages = tmp_path / "packages.txt"
    packages.write_text("bash\nno-such-package-in-debian\n!also-not-a-package\n")
    out, done = build(tmp_path, "out", packages=packages)
    assert done.returncode == 1
    assert ("build-image: Debian package not available: no-such-package-in-debian, also-not-a-package"
            in done.stderr), done.stderr
    assert list(out.iterdir()) == []


@pytest.mark.parametrize("postinst, expected", [
    ("#!/bin/sh\nset -e\nupdate-alternatives --install /usr/lib/x86_64-linux-gnu/libblas.so.3 \\\n"
     "                    libblas.so.3-x86_64-linux-gnu /usr/lib/x86_64-linux-gnu/blas/libblas.so.3 10\n",
     [("/usr/lib/x86_64-linux-gnu/libblas.so.3", "libblas.so.3-x86_64-linux-gnu",
       "/usr/lib/x86_64-linux-gnu/blas/libblas.so.3", 10)]),
    ("update-alternatives --install /usr/bin/awk awk /usr/bin/mawk 5 \\\n"
     "  --slave /usr/share/man/man1/awk.1.gz awk.1.gz /usr/share/man/man1/mawk.1.gz\n"
     "update-alternatives --install /usr/bin/nawk nawk /usr/bin/mawk 5\n",
     [("/usr/bin/awk", "awk", "/usr/bin/mawk", 5), ("/usr/bin/nawk", "nawk", "/usr/bin/mawk", 5)]),
    ("update-alternatives --remove awk /usr/bin/mawk\n", []),
    ("", []),
], ids=["continued line", "two, with a slave", "remove only", "no script"])
def test_alternatives_registered_by_maintainer_scripts(postinst, expected):
    assert build_image.alternatives_of(postinst) == expected


def test_two_builds_give_the_same_bytes(tmp_path):
    # The first may come from the cache (itself an earlier build); the
    # second is built from scratch.
    first, done = build(tmp_path, "first")
    assert done.returncode == 0, done.stderr
    second, done = build(tmp_path, "second", "--no-cache")
    assert done.returncode == 0, done.stderr
    for name in ("rootfs.erofs", "rootfs.cpio.gz"):
        assert (first / name).read_bytes() == (second / name).read_bytes(), name
