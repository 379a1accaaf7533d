"""The package's types as mypy --strict reads them: the package, its tests and its example are
clean, and the misuses that the binding refuses at run time are errors before it."""

from __future__ import annotations

import os
import textwrap
from pathlib import Path

from mypy import api

import kesto_ipc

PACKAGE_FOLDER = Path(kesto_ipc.__file__).resolve().parent.parent


def mypy(*arguments: str) -> tuple[str, int]:
    cache = os.environ.get("KESTO_MYPY_CACHE", str(PACKAGE_FOLDER / ".mypy_cache"))
    output, errors, status = api.run(["--strict", "--cache-dir", cache, "--no-error-summary", *arguments])
    return output + errors, status


def test_the_package_its_tests_and_example_are_clean() -> None:
    folder = str(PACKAGE_FOLDER)
    output, status = mypy(*(os.path.join(folder, part) for part in ("kesto_ipc", "tests", "examples")))
    assert (status, output) == (0, "")


def test_misuses_are_type_errors(tmp_path: Path) -> None:
    misuse = tmp_path / "misuse.py"
    misuse.write_text(textwrap.dedent("""\
        import kesto_ipc

        def as_text(message: bytes) -> str:
            return message.decode()

        def later(message: bytes, reply: kesto_ipc.Reply) -> None:
            reply.send("text")

        kesto_ipc.Server("/tmp/app.sock", as_text)
        kesto_ipc.Server("/tmp/app.sock", later)
        kesto_ipc.Client("/tmp/app.sock", timeout="5")
        kesto_ipc.Client("/tmp/app.sock").round_trip(5)
        """))
    output, status = mypy(str(misuse))
    lines = [line for line in output.splitlines() if ": error: " in line]
    assert status == 1
    assert sorted(int(line.split(":")[1]) for line in lines) == [7, 9, 10, 11, 12], output
