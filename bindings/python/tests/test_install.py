"""The package as users install it: pip, offline, with the system's setuptools, into a virtual
environment; then imported there, with its version, licence and type information."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

import kesto_ipc

PACKAGE_FOLDER = Path(kesto_ipc.__file__).resolve().parent.parent


def test_pip_installs_it_offline_with_its_version_licence_and_types(tmp_path: Path) -> None:
    # A copy, so that the build's leftovers (build/, *.egg-info) stay out of the sources; the
    # LICENSE link is copied as the file it names.
    source = tmp_path / "source"
    shutil.copytree(PACKAGE_FOLDER, source,
                    ignore=shutil.ignore_patterns("__pycache__", "*.egg-info", "build", ".*_cache", "tests"))
    environment = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(environment)], check=True)
    python = str(environment / "bin" / "python")
    offline = dict(os.environ, PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_NO_INPUT="1")
    subprocess.run([python, "-m", "pip", "install", "--quiet", "--no-build-isolation", str(source)], check=True,
                   env=offline)

    shown = subprocess.run(
        [python, "-c", "import importlib.metadata as m, kesto_ipc\n"
                       "d = m.distribution('kesto-ipc')\n"
                       "print(kesto_ipc.__file__)\n"
                       "print(d.version)\n"
                       "print(d.metadata['License'])\n"
                       "print(sorted(f.name for f in d.files or [] if f.name in ('py.typed', 'LICENSE')))\n"
                       "print(kesto_ipc.version())"],
        check=True, capture_output=True, text=True, cwd=tmp_path,
        env=dict(os.environ, PYTHONPATH="")).stdout.splitlines()
    installed, version, licence, files, library_version = shown
    assert installed.startswith(str(environment)), installed
    assert version == os.environ.get("KESTO_VERSION", version)
    assert licence == "MIT"
    assert files == str(["LICENSE", "py.typed"])
    assert library_version == kesto_ipc.version()
