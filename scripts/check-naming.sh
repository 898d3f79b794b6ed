#!/usr/bin/env bash
# Lists names that break the house naming rule (docs/style.md), with
# clang-tidy over the sanitized build's compile commands:
#
#   scripts/check-naming.sh [FILE...]     (default: every source of build-asan)
#
# Exits non-zero when a name breaks the rule. Build build-asan first (its
# generated headers are read).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
[ -f build-asan/compile_commands.json ] || { echo "check-naming: build build-asan first" >&2; exit 2; }
out=$(mktemp)
db=$(mktemp -d)
trap 'rm -rf "$out" "$db"' EXIT
# A unity build compiles batches of sources through generated files that
# include them: give each source the command of its batch. g++'s
# precompiled headers are no use to clang: their source is included as a
# copy that has none beside it.
python3 - build-asan/compile_commands.json "$db" <<'PY'
import json, os, re, shutil, sys
db = sys.argv[2]
entries = []
copies = {}
def without_gch(command):
    def copy(m):
        header = m.group(1)
        if header not in copies:
            copies[header] = os.path.join(db, "pch%d" % len(copies), os.path.basename(header))
            os.makedirs(os.path.dirname(copies[header]))
            shutil.copy(header, copies[header])
        return "-include " + copies[header]
    return re.sub(r"-include (\S+cmake_pch\.hxx)", copy, command).replace("-Winvalid-pch", "")
for e in json.load(open(sys.argv[1])):
    e = dict(e, command=without_gch(e["command"]))
    if re.search(r"/Unity/unity_\w+\.cxx$", e["file"]):
        for src in re.findall(r'^#include "(.+)"$', open(e["file"]).read(), re.M):
            entries.append(dict(e, file=src, command=e["command"].replace(e["file"], src)))
    else:
        entries.append(e)
json.dump(entries, open(os.path.join(db, "compile_commands.json"), "w"))
PY
if [ $# -eq 0 ]; then
  mapfile -t files < <(python3 -c '
import json, sys
for e in json.load(open(sys.argv[1])):
    if "/build-asan/" not in e["file"]:
        print(e["file"])' "$db/compile_commands.json" | sort -u)
else
  files=("$@")
fi
printf '%s\n' "${files[@]}" |
  xargs -P"$(nproc)" -n8 clang-tidy -p "$db" --config-file=scripts/style-naming.clang-tidy --quiet \
    --extra-arg=-Wno-unknown-warning-option >"$db/raw" 2>/dev/null || true
# A source clang cannot compile is not checked at all: say so.
if grep -E 'clang-diagnostic-error' "$db/raw" | sort -u | head -20 | grep .; then
  echo "check-naming: clang could not compile every source" >&2
  exit 2
fi
grep -E 'readability-identifier-naming' "$db/raw" | sort -u | python3 -c '
# Accessors may be named like variables: a const method without parameters
# that only returns a member (or the accessor of a member), and the interface
# method such accessors implement, are not reported.
import re, sys
for line in sys.stdin:
    m = re.match(r"(.+?):(\d+):(\d+): warning: invalid case style for method .(\w+).", line)
    if m:
        path, row, col, name = m.group(1), int(m.group(2)), int(m.group(3)), m.group(4)
        text = open(path, encoding="utf-8", errors="replace").read().split("\n")[row - 1][col - 1:]
        if re.match(re.escape(name) + r"\(\)\s*const\s*(noexcept\s*)?(override\s*)?"
                    r"(\{\s*return\s+[\w.]+(\(\))?;\s*\}|=\s*0\s*;)", text):
            continue
    sys.stdout.write(line)' >"$out" || true
if [ -s "$out" ]; then
  cat "$out"
  echo "check-naming: $(wc -l <"$out") names break the rule" >&2
  exit 1
fi
echo "check-naming: ${#files[@]} files follow the rule"
