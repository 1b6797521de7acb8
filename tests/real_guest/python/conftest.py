"""The microVM level from Python against the real guest image.

Run by tests/real_guest/run.sh where KVM boots ordinary kernels (directly,
or inside the nested-KVM rig). The module comes from
$QUORREL_BUILD_DIR/src/python and the image from $VM_ASSETS_DIR (else
~/.quorrel/assets).

For the HTTP tests the whole test process moves, before anything else runs,
into a private network (private_network.py).
"""

import os
import pathlib
import sys

import pytest

REPOSITORY = pathlib.Path(__file__).resolve().parents[3]
BUILD_DIR = pathlib.Path(os.environ.get("QUORREL_BUILD_DIR", REPOSITORY / "build")).resolve()
sys.path.insert(0, str(BUILD_DIR / "src" / "python"))
sys.path.insert(0, str(REPOSITORY / "tests" / "python"))  # support.py
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import private_network  # noqa: E402

PRIVATE_NETWORK = private_network.enter()
# The image is found once, before any test points HOME elsewhere.
os.environ.setdefault("VM_ASSETS_DIR", str(pathlib.Path.home() / ".quorrel" / "assets"))


@pytest.fixture(scope="session")
def server_credentials():
    if isinstance(PRIVATE_NETWORK, str):
        pytest.skip(PRIVATE_NETWORK)
    return PRIVATE_NETWORK


@pytest.fixture
def home(tmp_path, monkeypatch):
    """Snapshot directories go under $HOME/.quorrel/snapshots."""
    monkeypatch.setenv("HOME", str(tmp_path))
    return tmp_path
