#!/usr/bin/env bash
# Renames C++ identifiers to the house naming rule (docs/style.md), from the
# table in scripts/style-renames.tsv. Run at the top of a checkout; safe to run
# again (a second run changes nothing).
set -euo pipefail
cd "$(dirname "$0")/.."
exec python3 scripts/style_renames.py "$@"
