#!/usr/bin/env bash
# Installs what is missing (see install-prerequisites.sh), then configures,
# builds and runs every test in one go. Arguments go to CMake's configure
# step (for instance -DCMAKE_OSX_DEPLOYMENT_TARGET=11.0).
#   SANITIZE=1   build with AddressSanitizer and UndefinedBehaviorSanitizer
#   BUILD_DIR=…  where to build (default: build/ or build-sanitize/)
#   CXX, CC      the compilers, as CMake reads them
#   JOBS=…       parallel jobs (default: one per processor)
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
"$root/install-prerequisites.sh" tests
jobs=${JOBS:-$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)}
args=(-DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" -DPILVAX_WERROR=ON)
build="$root/build"
if [ "${SANITIZE:-0}" = 1 ]; then
  args+=(-DPILVAX_SANITIZE=ON)
  build="$root/build-sanitize"
fi
build=${BUILD_DIR:-$build}
cmake -S "$root" -B "$build" "${args[@]}" "$@"
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs"
