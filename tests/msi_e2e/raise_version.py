#!/usr/bin/env python3
"""Copies a built hv-agent.exe with its version text replaced by another of
the same length: raise_version.py PROGRAM OUT OLD NEW. Only the program's
own version strings change (each a NUL-terminated OLD); the package tests
use it to make a newer program than the build's without a second build."""
import os
import sys


def main() -> int:
    program, out, old, new = sys.argv[1:]
    if len(old) != len(new):
        print(f"raise_version: {new!r} is not as long as {old!r}", file=sys.stderr)
        return 2
    with open(program, "rb") as f:
        data = f.read()
    needle = old.encode() + b"\0"
    count = data.count(needle)
    if count == 0:
        print(f"raise_version: {program} holds no version text {old!r}", file=sys.stderr)
        return 1
    os.makedirs(os.path.dirname(out), exist_ok=True)
    with open(out, "wb") as f:
        f.write(data.replace(needle, new.encode() + b"\0"))
    os.chmod(out, 0o755)
    return 0


if __name__ == "__main__":
    sys.exit(main())
