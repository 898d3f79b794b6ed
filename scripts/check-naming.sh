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
# include them: give each source the command of its batch.
python3 - build-asan/compile_commands.json "$db/compile_commands.json" <<'PY'
import json, re, sys
entries = []
for e in json.load(open(sys.argv[1])):
    if re.search(r"/Unity/unity_\w+\.cxx$", e["file"]):
        for src in re.findall(r'^#include "(.+)"$', open(e["file"]).read(), re.M):
            entries.append(dict(e, file=src, command=e["command"].replace(e["file"], src)))
    else:
        entries.append(e)
json.dump(entries, open(sys.argv[2], "w"))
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
  xargs -P"$(nproc)" -n8 clang-tidy -p "$db" --config-file=scripts/style-naming.clang-tidy --quiet 2>/dev/null |
  grep -E 'readability-identifier-naming' | sort -u | python3 -c '
# Accessors may be named like variables: a const method without parameters
# that only returns a member is not reported.
import re, sys
for line in sys.stdin:
    m = re.match(r"(.+?):(\d+):(\d+): warning: invalid case style for method .(\w+).", line)
    if m:
        path, row, col, name = m.group(1), int(m.group(2)), int(m.group(3)), m.group(4)
        text = open(path, encoding="utf-8", errors="replace").read().split("\n")[row - 1][col - 1:]
        if re.match(re.escape(name) + r"\(\)\s*const\s*(noexcept\s*)?\{\s*return\s+[\w.]+;\s*\}", text):
            continue
    sys.stdout.write(line)' >"$out" || true
if [ -s "$out" ]; then
  cat "$out"
  echo "check-naming: $(wc -l <"$out") names break the rule" >&2
  exit 1
fi
echo "check-naming: ${#files[@]} files follow the rule"
