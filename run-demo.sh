#!/usr/bin/env bash
# Builds the programs and runs the demo: a full installation with the
# stand-in node and a restart, in a fresh temporary folder.
#   BUILD_DIR=…  where to build (default: build-demo/)
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
build=${BUILD_DIR:-$root/build-demo}
jobs=$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)
# The demo needs no GoogleTest: tests are left out of this build.
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DPILVAX_TESTS=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target \
  go-pilvaxInstall-mac go-pilvaxRestart-mac stand_in_node make_bundle show_node_record >/dev/null
exec "$root/tools/demo.sh" "$build"
