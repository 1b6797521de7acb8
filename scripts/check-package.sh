#!/usr/bin/env bash
# Installs quorrel the way a Python user does and checks what got installed,
# offline, with Debian's pip, setuptools, wheel, build and mypy:
#   1. pip install --no-build-isolation . into a fresh venv;
#   2. from outside the tree: import quorrel, run one OS-level command, check
#      the installed type stub against the installed module (stubtest) and
#      type-check examples/ against it (mypy);
#   3. python3 -m build --no-isolation --wheel; the wheel installs into a
#      fresh venv, imports, runs, and uninstalls without leftovers.
# The build hook keeps its CMake tree in build-python/, so the wheel build
# after the pip install only relinks and packages.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
python=/usr/bin/python3
work=$(mktemp -d /tmp/quorrel-package.XXXXXX)
trap 'rm -rf "$work"' EXIT

timed() {
  local name=$1
  shift
  echo "-- $name"
  local start=$SECONDS
  "$@"
  echo "-- $name: $((SECONDS - start)) s"
}

# Runs Python code from $work, outside the source tree.
outside() { (cd "$work" && "$@"); }

check_import_and_run() {
  outside "$1/bin/python" - "$root" <<'EOF'
import pathlib
import sys

import quorrel

root = pathlib.Path(sys.argv[1]).resolve()
module = pathlib.Path(quorrel.__file__).resolve()
assert root not in module.parents, f"quorrel was imported from the source tree: {module}"
for name in ("__init__.pyi", "py.typed"):
    assert (module.parent / name).is_file(), f"{name} is not installed beside {module}"
with quorrel.Sandbox(isolation="os") as sb:
    result = sb.execute("echo installed")
assert (result.exit_code, result.stdout) == (0, "installed\n"), (result.exit_code, result.stdout, result.stderr)
print(f"{module}: execute('echo installed') -> exit_code 0, stdout {result.stdout!r}")
EOF
}

pip_venv=$work/pip-venv
$python -m venv --system-site-packages "$pip_venv"
timed "pip install --no-build-isolation ." \
  outside "$pip_venv/bin/python" -m pip install --quiet --no-index --no-build-isolation "$root"
timed "import and execute" check_import_and_run "$pip_venv"
timed "stubtest" outside "$pip_venv/bin/python" -m mypy.stubtest --allowlist "$root/src/python/stubtest-allowlist.txt" quorrel
timed "mypy examples/" outside "$pip_venv/bin/python" -m mypy --check-untyped-defs "$root/examples"

timed "python3 -m build --no-isolation --wheel" \
  bash -c 'cd "$1" && "$2" -m build --no-isolation --wheel --outdir "$3/dist" >"$3/build.log" ||
           { cat "$3/build.log"; exit 1; }' _ "$root" "$python" "$work"
wheel=$(ls "$work"/dist/quorrel-*.whl)
echo "wheel: $(basename "$wheel")"
wheel_venv=$work/wheel-venv
$python -m venv --system-site-packages "$wheel_venv"
timed "pip install wheel" outside "$wheel_venv/bin/python" -m pip install --quiet --no-index "$wheel"
timed "import and execute (wheel)" check_import_and_run "$wheel_venv"
site=$("$wheel_venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')
outside "$wheel_venv/bin/python" -m pip uninstall --quiet --yes quorrel
if [ -e "$site/quorrel" ]; then
  echo "pip uninstall left $site/quorrel behind:" >&2
  ls -la "$site/quorrel" >&2
  exit 1
fi
echo "package checks passed"
