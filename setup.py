"""Build hook: compiles the extension module with the project's CMake + Ninja.

The metadata lives in pyproject.toml. The module is installed as the package
quorrel/ whose __init__ is the extension itself, so that its type stub
(__init__.pyi) and py.typed marker sit beside it where type checkers look
for them; `import quorrel` loads the same module either way.
"""

import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent
PYTHON_SOURCES = ROOT / "src" / "python"

# Files placed beside the module in the installed package: (source, name).
TYPING_FILES = [
    (PYTHON_SOURCES / "quorrel.pyi", "__init__.pyi"),
    (PYTHON_SOURCES / "py.typed", "py.typed"),
]


class CMakeModule(Extension):
    """An extension module built by the CMake target of the same name."""

    def __init__(self, name: str, target: str) -> None:
        super().__init__(name, sources=[])
        self.target = target


class BuildWithCMake(build_ext):
    def build_extension(self, ext: Extension) -> None:
        assert isinstance(ext, CMakeModule)
        build_dir = pathlib.Path(self.build_temp).resolve() / "cmake"
        jobs = os.environ.get("QUORREL_JOBS") or str(os.cpu_count() or 1)
        # Compiler flags (-Wall -Wextra -Werror included) come from
        # CMakeLists.txt, as for scripts/build.sh; tests, benchmarks and the
        # test guest are not part of the installed module.
        run(["cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja",
             "-DCMAKE_BUILD_TYPE=Release",
             f"-DPython3_EXECUTABLE={sys.executable}",
             "-DQUORREL_BUILD_TESTS=OFF",
             "-DQUORREL_BUILD_BENCH=OFF",
             "-DQUORREL_BUILD_GUEST=OFF"])
        run(["ninja", "-C", build_dir, "-j", jobs, ext.target])

        # CMake names the module with the interpreter's extension suffix
        # (WITH_SOABI), as get_ext_fullpath() does.
        built = build_dir / "src" / "python" / (ext.target + sysconfig.get_config_var("EXT_SUFFIX"))
        run([PYTHON_SOURCES / "check_exports.sh", built, "PyInit_" + ext.target])
        destination = pathlib.Path(self.get_ext_fullpath(ext.name))
        destination.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(built, destination)
        for source, name in TYPING_FILES:
            shutil.copyfile(source, destination.parent / name)

    def get_outputs(self) -> list[str]:
        outputs = super().get_outputs()
        for ext in self.extensions:
            package_dir = pathlib.Path(self.get_ext_fullpath(ext.name)).parent
            outputs += [str(package_dir / name) for _, name in TYPING_FILES]
        return outputs


def run(command: list) -> None:
    print("+", " ".join(str(part) for part in command), flush=True)
    subprocess.run([str(part) for part in command], check=True)


# setuptools' own build directory and metadata stay out of the source tree's
# top level and apart from the CMake trees in build/.
BUILD_BASE = ROOT / "build-python"
BUILD_BASE.mkdir(exist_ok=True)

setup(
    ext_modules=[CMakeModule("quorrel.__init__", target="quorrel")],
    # Nothing to discover: the build hook produces every installed file.
    packages=[],
    cmdclass={"build_ext": BuildWithCMake},
    options={"build": {"build_base": str(BUILD_BASE)}, "egg_info": {"egg_base": str(BUILD_BASE)}},
)
