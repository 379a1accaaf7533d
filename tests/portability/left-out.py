#!/usr/bin/env python3
"""Lists the tests a run left out, each with its reason, from ctest's JUnit XML.

ctest names the tests it skipped but not why; a GoogleTest test that skips says why in its
output ("Linux only: ..."), which the JUnit file keeps.

  left-out.py RESULTS.xml
"""

import re
import sys
import xml.etree.ElementTree as ElementTree


def reason_of(output):
    # GoogleTest prints "<file>:<line>: Skipped", the message, then "[  SKIPPED ] <name>".
    found = re.search(r": Skipped\n(.*?)\n\[  SKIPPED \]", output or "", re.S)
    if found and found.group(1).strip():
        return " ".join(found.group(1).split())
    return "no reason given"


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[-1].strip(), file=sys.stderr)
        return 2
    try:
        cases = ElementTree.parse(sys.argv[1]).getroot().iter("testcase")
    except (OSError, ElementTree.ParseError) as error:
        print(f"left out: no test results to read ({error})")
        return 0
    left_out = []
    for case in cases:
        if case.find("skipped") is None:
            continue
        output = "".join(node.text or "" for node in case.iter("system-out"))
        left_out.append((case.get("name", "?"), reason_of(output)))
    print(f"left out on this system: {len(left_out)} test(s)")
    for name, reason in left_out:
        print(f"  {name}: {reason}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
