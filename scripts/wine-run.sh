#!/usr/bin/env bash
# Runs a Windows program under Debian's Wine: wine-run.sh [--prefix DIR] PROGRAM [ARGS...]
# The Wine prefix is DIR (default: $WINEPREFIX, else one made for this run and
# removed after it). A new prefix is set up once, under a lock, so that tests
# started in parallel on one prefix do not race to create it. The program's
# exit status is this script's.
set -euo pipefail
wine=${HV_WINE:-/usr/lib/wine/wine64}
wineserver=$(dirname "$wine")/wineserver
prefix=${WINEPREFIX:-}
if [ "${1:-}" = --prefix ]; then
  prefix=$2
  shift 2
fi
# Wine takes only an absolute prefix.
[ -z "$prefix" ] || prefix=$(realpath -m "$prefix")
[ $# -ge 1 ] || { echo "usage: wine-run.sh [--prefix DIR] PROGRAM [ARGS...]" >&2; exit 2; }
temporary=
if [ -z "$prefix" ]; then
  prefix=$(mktemp -d "${TMPDIR:-/tmp}/hv-wine.XXXXXX")
  temporary=$prefix
fi
export WINEPREFIX=$prefix WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko installer dialogs: the programs here need neither.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
mkdir -p "$(dirname "$prefix")"
(
  flock 9
  if [ ! -f "$prefix/system.reg" ]; then
    "$wine" wineboot -i >/dev/null 2>&1
    "$wineserver" -w
  fi
) 9>"$prefix.lock"
status=0
"$wine" "$@" || status=$?
if [ -n "$temporary" ]; then
  "$wineserver" -k 2>/dev/null || true
  rm -rf "$temporary" "$temporary.lock"
fi
exit "$status"
