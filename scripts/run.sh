#!/usr/bin/env bash
# Builds the agent if needed and runs it with the given arguments:
#   scripts/run.sh -headless
#   scripts/run.sh boot --recipe recipes/minecraft-java.yaml --dir /srv/mc --accept-eula
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=$root/build bash "$root/scripts/build.sh" -DHV_TESTS=OFF -DHV_BENCH=OFF >&2
exec "$root/build/hv-agent" "$@"
