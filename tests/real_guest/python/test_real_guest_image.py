"""The guest's root file system image (rootfs.erofs beside the ramdisk):
the data-science stack, a root whose writes stay in the VM, the memory it
leaves to user code, and DAX (file pages read straight from the image)."""
import os
import pathlib

import pytest

import quorrel

IMAGE = pathlib.Path(os.environ["VM_ASSETS_DIR"]) / "rootfs.erofs"
pytestmark = pytest.mark.skipif(not IMAGE.is_file(), reason="the asset directory has no rootfs.erofs")

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


@pytest.fixture(scope="module")
def vm():
    with quorrel.Sandbox(isolation="microvm") as sandbox:
        yield sandbox


def meminfo_kib(sandbox, field):
    r = sandbox.execute(f"grep '^{field}:' /proc/meminfo")
    assert r.exit_code == 0, r
    return int(r.stdout.split()[1])


def test_memory_left_to_user_code_after_ready():
    # A fresh sandbox, before anything has run in it.
    with quorrel.Sandbox(isolation="microvm") as sandbox:
        available = meminfo_kib(sandbox, "MemAvailable")
    print(f"[ metric ] MemAvailable after READY: {available // 1024} MiB")
    assert available >= 200 * 1024


@pytest.mark.parametrize("code, stdout", [
    ("import numpy, pandas, matplotlib, PIL; print(matplotlib.get_backend().lower())", "agg\n"),
    ("import numpy as np; print(np.linalg.solve(np.array([[3., 1.], [1., 2.]]), np.array([9., 8.])).tolist())",
     "[2.0, 3.0]\n"),
    ("import pandas as pd\n"
     "df = pd.DataFrame({'city': ['a', 'b', 'a', 'c'], 'n': [1, 2, 3, 4]})\n"
     "print(df.groupby('city').n.sum().to_dict(), len(df.query('n > 1')))", "{'a': 4, 'b': 2, 'c': 4} 3\n"),
    ("from PIL import Image; im = Image.new('L', (8, 8), 200); print(im.resize((2, 2)).getpixel((0, 0)))", "200\n"),
], ids=["imports and backend", "numpy", "pandas", "pillow"])
def test_the_data_science_stack(vm, code, stdout):
    r = vm.execute_code("python", code)
    assert (r.stdout, r.stderr, r.exit_code) == (stdout, "", 0)


def test_a_matplotlib_figure_reaches_the_host(vm):
    r = vm.execute_code("python", "import matplotlib.pyplot as plt\n"
                                  "fig, ax = plt.subplots(figsize=(4, 3))\n"
                                  "ax.plot([0, 1, 2, 3], [0, 1, 4, 9], label='squares'); ax.legend()\n"
                                  "fig.savefig('/sandbox/figure.png', dpi=80)\n")
    assert (r.stderr, r.exit_code) == ("", 0)
    png = vm.read_file("/sandbox/figure.png")
    assert png[:8] == PNG_SIGNATURE
    # IHDR: width and height of a 4x3 inch figure at 80 dpi.
    assert (int.from_bytes(png[16:20], "big"), int.from_bytes(png[20:24], "big")) == (320, 240)
    assert len(png) > 2000


def test_the_root_takes_writes_that_vanish_with_the_vm():
    paths = ["/usr/local/bin/marker", "/etc/marker", "/usr/lib/python3/dist-packages/marker.py"]
    with quorrel.Sandbox(isolation="microvm") as first:
        for path in paths:
            r = first.execute(f"sh -c 'echo written > {path} && cat {path}'")
            assert (r.stdout, r.exit_code) == ("written\n", 0), path
        r = first.execute("sh -c \"grep -c '^overlay / overlay' /proc/mounts\"")
        assert r.stdout == "1\n"
    with quorrel.Sandbox(isolation="microvm") as second:
        r = second.execute(f"sh -c 'for p in {' '.join(paths)}; do test -e $p && echo $p; done; true'")
        assert (r.stdout, r.exit_code) == ("", 0)


def test_files_of_the_image_are_read_without_a_page_cache_copy(vm):
    # With DAX the guest maps the image's pages (the host's page cache)
    # instead of copying them into its own page cache.
    r = vm.execute("sh -c \"dmesg | grep -c 'DAX enabled'\"")
    assert r.stdout == "1\n", r
    before = meminfo_kib(vm, "Cached")
    r = vm.execute("sh -c 'cat /usr/lib/x86_64-linux-gnu/libicudata.so.72* /usr/lib/x86_64-linux-gnu/libnode.so.* "
                   "| wc -c'")
    read_kib = int(r.stdout) // 1024
    grown = meminfo_kib(vm, "Cached") - before
    print(f"[ metric ] read {read_kib} KiB from the image, page cache grew {grown} KiB")
    assert read_kib > 30 * 1024
    assert grown < read_kib // 4
