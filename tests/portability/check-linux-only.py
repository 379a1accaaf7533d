#!/usr/bin/env python3
"""Flags a mechanism of Linux's own in a test that a Mac runs.

The Mac's CI job runs every test it builds, and nothing checks a test there before that job
does. A test that reads /proc, sets an XDG variable, expects a Linux browser folder, compares
raw ru_maxrss or runs gtk-launch must do so only where Linux is certain:

  - C and C++: in the Linux branch of the preprocessor (#if defined(__linux__), or the #else of
    #if defined(__APPLE__)); in a block after KESTO_LINUX_ONLY(...), to the end of that block;
    in the block that a comment line starting "Linux only:" stands right above;
  - any file: one whose opening comment says "Linux only:" (a test CMake registers on Linux
    alone, a Linux preloaded library);
  - any line ending in a comment "portable: <why>", for a use that is right on both systems
    (setting XDG_DATA_HOME on a Mac to show that it is ignored there).

tests/support/Portable.hpp is where the systems' differences are written once: raw ru_maxrss
is allowed there alone.

  check-linux-only.py [TESTS_FOLDER]     exit 1 and one line per finding when there is any
  check-linux-only.py --self-test
"""

import re
import sys
from pathlib import Path

MECHANISMS = [
    (re.compile(r"/proc\b"), "/proc"),
    (re.compile(r"\bXDG_[A-Z_]+"), "an XDG variable"),
    (re.compile(r"\.config/|\.mozilla\b|\.local/share|\betc/opt/|\betc/chromium|\busr/lib(64)?/mozilla"),
     "a Linux browser or data folder"),
    (re.compile(r"\bru_maxrss\b"), "raw ru_maxrss (KiB on Linux, bytes on macOS)"),
    (re.compile(r"\bgtk-launch\b"), "gtk-launch"),
]
C_FAMILY = {".c", ".cc", ".cpp", ".h", ".hpp", ".m", ".mm"}
CHECKED = C_FAMILY | {".mjs", ".js", ".sh", ".py", ".cmake"}
PORTABLE_LAYER = Path("support/Portable.hpp")
FILE_MARK = re.compile(r"^\s*(//|#)\s*Linux only:")
BLOCK_MARK = re.compile(r"^\s*//\s*Linux only:")
LINE_MARK = re.compile(r"(//|#)\s*portable:\s*\S")
LINUX_IF = re.compile(r"^\s*#\s*(if\s+defined\s*\(?\s*__linux__\s*\)?\s*$|ifdef\s+__linux__\b|if\s+__linux__\b)")
APPLE_IF = re.compile(r"^\s*#\s*(if\s+defined\s*\(?\s*__APPLE__\s*\)?\s*$|ifdef\s+__APPLE__\b)")
NOT_LINUX_IF = re.compile(r"^\s*#\s*(if\s+!\s*defined\s*\(?\s*__linux__\s*\)?\s*$|ifndef\s+__linux__\b)")


def code_of(lines):
    """Each line as (its code without comments, that code with the insides of string and
    character literals blanked too), so that braces are counted where the compiler sees them."""
    out, state, raw_end = [], None, None
    for line in lines:
        text, kept, i = [], [], 0
        while i < len(line):
            c = line[i]
            if state == "block":
                if line.startswith("*/", i):
                    state, i = None, i + 2
                else:
                    i += 1
                continue
            if state == "raw":
                end = line.find(raw_end, i)
                if end < 0:
                    kept.append(line[i:])
                    break
                kept.append(line[i:end + len(raw_end)])
                state, i = None, end + len(raw_end)
                continue
            if line.startswith("//", i):
                break
            if line.startswith("/*", i):
                state, i = "block", i + 2
                continue
            m = re.match(r'R"([^()\\ ]{0,16})\(', line[i:])
            if m and (i == 0 or not (line[i - 1].isalnum() or line[i - 1] == "_")):
                kept.append(line[i:i + m.end()])
                state, raw_end, i = "raw", ")" + m.group(1) + '"', i + m.end()
                continue
            if c in "\"'":
                j = i + 1
                while j < len(line) and line[j] != c:
                    j += 2 if line[j] == "\\" else 1
                kept.append(line[i:j + 1])
                i = j + 1
                text.append(c + c)
                continue
            text.append(c)
            kept.append(c)
            i += 1
        out.append(("".join(kept), "".join(text)))
    return out


def opening_comment(lines):
    """The lines of a file's opening comment (after a #! line)."""
    opening = []
    for line in lines:
        stripped = line.strip()
        if stripped.startswith("#!") and not opening:
            continue
        if not (stripped.startswith("//") or stripped.startswith("#") and not stripped.startswith("#include")
                or stripped.startswith('"""') or stripped.startswith("*") or stripped.startswith("/*")):
            break
        opening.append(line)
    return opening


def findings_in(path, relative, text):
    lines = text.split("\n")
    if any(FILE_MARK.match(line) for line in opening_comment(lines)):
        return []
    c_family = path.suffix in C_FAMILY
    if c_family:
        code = code_of(lines)
    else:  # comment lines of a script are left out; code is read as it stands
        code = [("" if re.match(r"^\s*(#|//)", line) else line,) * 2 for line in lines]
    found = []
    conditions = []  # per #if: is the current branch Linux only
    scopes = []  # per open brace: is it guarded
    pending_block_mark = False
    for number, (line, (uncommented, bare)) in enumerate(zip(lines, code), start=1):
        guarded_here = False
        if c_family:
            stripped = line.strip()
            if stripped.startswith("#"):
                if LINUX_IF.match(line):
                    conditions.append(["linux", True])
                elif APPLE_IF.match(line) or NOT_LINUX_IF.match(line):
                    conditions.append(["apple", False])
                elif re.match(r"^\s*#\s*if", line):
                    conditions.append(["other", None])
                elif re.match(r"^\s*#\s*elif", line) and conditions:
                    conditions[-1][1] = None if conditions[-1][0] == "other" else False
                elif re.match(r"^\s*#\s*else", line) and conditions:
                    kind = conditions[-1][0]
                    conditions[-1][1] = {"linux": False, "apple": True}.get(kind)
                elif re.match(r"^\s*#\s*endif", line) and conditions:
                    conditions.pop()
            if BLOCK_MARK.match(line):
                pending_block_mark = True
            guarded_here = any(branch is True for _, branch in conditions) or any(scopes)
            if "KESTO_LINUX_ONLY(" in bare and not bare.lstrip().startswith("#"):
                if scopes:
                    scopes[-1] = True
                guarded_here = True
        if not (guarded_here or LINE_MARK.search(line)):
            for pattern, what in MECHANISMS:
                if re.match(r"^\s*#\s*include", uncommented):
                    break
                if pattern.search(uncommented) and not (what.startswith("raw ru_maxrss") and relative == PORTABLE_LAYER):
                    found.append(f"tests/{relative}:{number}: {what} outside a Linux-only guard: {line.strip()}")
                    break
        if c_family:
            for ch in bare:
                if ch == "{":
                    scopes.append(bool(scopes and scopes[-1]) or pending_block_mark)
                    pending_block_mark = False
                elif ch == "}" and scopes:
                    scopes.pop()
    return found


def check(folder):
    found = []
    for path in sorted(folder.rglob("*")):
        if not path.is_file() or path.suffix not in CHECKED or "node_modules" in path.parts:
            continue
        relative = path.relative_to(folder)
        if relative == Path("portability/check-linux-only.py"):
            continue
        found += findings_in(path, relative, path.read_text(encoding="utf-8", errors="replace"))
    return found


def self_test():
    cases = [
        ("unguarded /proc", "a.cpp", 'auto s = readFile("/proc/self/stat");\n', 1),
        ("Linux branch", "a.cpp", '#if defined(__linux__)\nreadFile("/proc/self/stat");\n#endif\n', 0),
        ("the other branch", "a.cpp", '#if defined(__linux__)\n#else\nreadFile("/proc/self/stat");\n#endif\n', 1),
        ("not-Apple branch", "a.cpp", '#if defined(__APPLE__)\nx();\n#else\nreadFile("/proc/1/stat");\n#endif\n', 0),
        ("Apple branch", "a.cpp", '#ifdef __APPLE__\nsetenv("XDG_DATA_HOME", "/x", 1);\n#endif\n', 1),
        ("after KESTO_LINUX_ONLY", "a.cpp",
         'TEST(A, B) {\n  KESTO_LINUX_ONLY("why");\n  if (x) {\n    run("gtk-launch");\n  }\n}\n'
         'TEST(A, C) {\n  run("gtk-launch");\n}\n', 1),
        ("before KESTO_LINUX_ONLY", "a.cpp", 'TEST(A, B) {\n  run("gtk-launch");\n  KESTO_LINUX_ONLY("why");\n}\n', 1),
        ("marked block", "a.cpp", 'int x;\n// Linux only: the stand-in reads /proc.\nvoid f() {\n  run("/proc/$$/fd");\n}\n'
         'void g() {\n  run("/proc/$$/fd");\n}\n', 1),
        ("brace in a string", "a.cpp",
         'TEST(A, B) {\n  KESTO_LINUX_ONLY("why");\n  s = "}";\n  r = R"(})";\n  run("/proc");\n}\n', 0),
        ("raw ru_maxrss", "a.cpp", "long k = usage.ru_maxrss;\n", 1),
        ("marked line", "a.cpp", 'set("XDG_DATA_HOME", x); // portable: shows that macOS ignores it\n', 0),
        ("marked file", "a.mjs", '// Linux only: Debian\'s browsers.\nreadFileSync("/proc/1/stat");\n', 0),
        ("script", "a.sh", 'cat /proc/$PPID/comm\n', 1),
        ("browser folder", "a.cpp", 'home / ".config/chromium";\n', 1),
    ]
    failed = 0
    for name, file, text, expected in cases:
        got = len(findings_in(Path(file), Path(file), text))
        if got != expected:
            print(f"self-test: {name}: {got} findings, expected {expected}")
            failed += 1
    print(f"self-test: {len(cases) - failed} of {len(cases)} cases right")
    return 1 if failed else 0


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    folder = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent
    found = check(folder)
    for line in found:
        print(line)
    if found:
        print(f"linux-only: {len(found)} uses of a Linux mechanism outside a Linux-only guard "
              "(guard the test with KESTO_LINUX_ONLY, or use a helper of tests/support/Portable.hpp)")
        return 1
    print("linux-only: every Linux mechanism in the tests is behind a Linux-only guard")
    return 0


if __name__ == "__main__":
    sys.exit(main())
