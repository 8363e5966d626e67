"""Builds the kelm module as the product is built: `make python` in the
repository above compiles the library and the extension through CMake (the
preset python: position-independent, whole-program optimised, with the run
profile), and this copies the built module into the package.

The version is the library's, read from include/kelm.h.
"""

import os
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def library_version():
    with open(os.path.join(ROOT, "include", "kelm.h"), encoding="utf-8") as header:
        text = header.read()
    parts = [re.search(rf"^#define KELM_VERSION_{part} +(\d+)$", text, re.M).group(1) for part in ("MAJOR", "MINOR", "PATCH")]
    return ".".join(parts)


class MakeBuild(build_ext):
    """Runs `make python` for this interpreter and takes its module."""

    def build_extension(self, ext):
        jobs = os.environ.get("JOBS") or str(os.cpu_count() or 2)
        subprocess.check_call(["make", "-C", ROOT, "python", f"PYTHON={sys.executable}", f"JOBS={jobs}"])
        stage = os.path.join(ROOT, "build-python", "python", "kelm")
        suffix = self.get_ext_filename("_kelm")
        built = os.path.join(stage, os.path.basename(suffix))
        target = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(built, target)


with open(os.path.join(HERE, "README.md"), encoding="utf-8") as readme:
    long_description = readme.read()

setup(
    name="kelm",
    version=library_version(),
    description="Kelm lossless compression: one-shot calls, push objects and file objects",
    long_description=long_description,
    long_description_content_type="text/markdown",
    packages=["kelm"],
    package_data={"kelm": ["__init__.pyi", "py.typed"]},
    ext_modules=[Extension("kelm._kelm", sources=[])],
    cmdclass={"build_ext": MakeBuild},
    python_requires=">=3.10",
    zip_safe=False,
)
