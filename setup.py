"""Builds the Python module with the project's CMake build: the target
wellgrid_python in a build folder of its own, then the module and its type
hints are copied into the wheel. Set WELLGRID_CMAKE_ARGS for more options
and CMAKE_BUILD_PARALLEL_LEVEL for the build's jobs."""
import os
import shlex
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        target = os.path.abspath(self.get_ext_fullpath(ext.name))
        build = os.path.abspath(os.path.join(self.build_temp, "cmake"))
        os.makedirs(build, exist_ok=True)
        configure = [
            "cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
            f"-DPython_EXECUTABLE={sys.executable}", "-DWELLGRID_BUILD_PYTHON=ON",
            "-DWELLGRID_BUILD_TESTS=OFF", "-DWELLGRID_BUILD_BENCH=OFF",
        ] + shlex.split(os.environ.get("WELLGRID_CMAKE_ARGS", ""))
        subprocess.run(configure, check=True)
        subprocess.run(["cmake", "--build", build, "--target", "wellgrid_python"], check=True)
        package = os.path.join(build, "python", "package")
        built = [f for f in os.listdir(package) if f.startswith("wellgrid") and f.endswith(".so")]
        if len(built) != 1:
            raise RuntimeError(f"expected one module in {package}, found {built}")
        os.makedirs(os.path.dirname(target), exist_ok=True)
        self.copy_file(os.path.join(package, built[0]), target)
        self.copy_file(os.path.join(ROOT, "python", "wellgrid.pyi"),
                       os.path.join(os.path.dirname(target), "wellgrid.pyi"))


setup(ext_modules=[Extension("wellgrid", sources=[])], cmdclass={"build_ext": CMakeBuild})
