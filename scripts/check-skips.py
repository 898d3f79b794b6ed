#!/usr/bin/env python3
"""Lists the tests a CTest run skipped, from its JUnit file (ctest
--output-junit FILE), each with the reason it gave, and fails when there is
one: a skipped test tested nothing. HV_ALLOW_SKIP=1 in the environment lets
the skips pass (they are still listed).

    scripts/check-skips.py build-asan/test-results.xml
"""
import os
import re
import sys
import xml.etree.ElementTree as ET


def reason(case):
    """The reason GoogleTest prints after "Skipped", the skipped cases of a
    Node test run ("﹣ name # reason"), or CTest's own."""
    out = case.findtext("system-out") or ""
    m = re.search(r": Skipped\n(.*)\n", out)
    if m and m.group(1).strip():
        return m.group(1).strip()
    node = re.findall(r"^\s*﹣ (.*)$", out, re.MULTILINE)
    if node:
        return "; ".join(node)
    skipped = case.find("skipped")
    return skipped.get("message", "") if skipped is not None else ""


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__.strip())
    cases = ET.parse(sys.argv[1]).getroot().iter("testcase")
    skipped = [(c.get("name"), reason(c)) for c in cases if c.get("status") == "notrun"]
    if not skipped:
        return 0
    print(f"{len(skipped)} test(s) skipped:")
    for name, why in skipped:
        print(f"  {name}: {why}")
    if os.environ.get("HV_ALLOW_SKIP") == "1":
        print("HV_ALLOW_SKIP=1: the skips are accepted")
        return 0
    print("A skipped test tests nothing. Give it what it needs (root for the namespace tests, "
          "npm ci --prefix tests/node for the Node peers, the programs it names), "
          "or set HV_ALLOW_SKIP=1 to accept the skips.")
    return 1


if __name__ == "__main__":
    sys.exit(main())
