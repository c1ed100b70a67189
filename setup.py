# The Python module weave, built by the project's CMake build: setuptools
# only configures it (Release, without tests) and copies the module it
# builds. WEAVE_CMAKE_BUILD_DIR names a build tree to reuse instead of a
# fresh one. Version: the project's, from CMakeLists.txt.
import os
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as cmake:
        return re.search(r"project\(weave VERSION ([0-9.]+)", cmake.read()).group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = os.environ.get("WEAVE_CMAKE_BUILD_DIR") or os.path.join(os.path.abspath(self.build_temp), "cmake")
        if not os.path.exists(os.path.join(build, "CMakeCache.txt")):
            generator = ["-G", "Ninja"] if shutil.which("ninja") else []
            subprocess.check_call(["cmake", "-S", ROOT, "-B", build, *generator, "-DCMAKE_BUILD_TYPE=Release",
                                   "-DWEAVE_TESTS=OFF", "-DWEAVE_PYTHON_MODULE=ON",
                                   "-DWEAVE_PYTHON_EXECUTABLE=" + sys.executable])
        jobs = str(min(os.cpu_count() or 1, 6))
        subprocess.check_call(["cmake", "--build", build, "--target", "weave_python", "-j", jobs])
        built = os.path.join(build, "library", "python", os.path.basename(self.get_ext_filename(ext.name)))
        target = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(built, target)


setup(
    name="weave",
    version=project_version(),
    description="Plane and solid textures grown from example images (the sheetweave and solidweave synthesis)",
    ext_modules=[Extension("weave", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    zip_safe=False,
)
