#!/usr/bin/env bash
# Installs what is missing (see install-prerequisites.sh), then configures,
# builds and runs every test in one go, from a preset of CMakePresets.json.
# Arguments go to CMake's configure step (for instance
# -DCMAKE_OSX_DEPLOYMENT_TARGET=11.0).
#   PRESET=…     the configure preset: dev (default), sanitize, portable
#   SANITIZE=1   the sanitize preset: AddressSanitizer and
#                UndefinedBehaviorSanitizer, with clang unless CC/CXX say
#   BUILD_DIR=…  where to build (default: build/ for dev, build-PRESET/ else)
#   CXX, CC      the compilers (they override a preset's)
#   BUILD_TYPE=… the CMake build type (default RelWithDebInfo)
#   JOBS=…       parallel jobs (default: one per processor)
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
"$root/install-prerequisites.sh" tests
jobs=${JOBS:-$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)}
preset=${PRESET:-dev}
[ "${SANITIZE:-0}" = 1 ] && preset=${PRESET:-sanitize}
build="$root/build-$preset"
[ "$preset" = dev ] && build="$root/build"
build=${BUILD_DIR:-$build}
args=()
[ -n "${CC:-}" ] && args+=(-DCMAKE_C_COMPILER="$CC")
[ -n "${CXX:-}" ] && args+=(-DCMAKE_CXX_COMPILER="$CXX")
[ -n "${BUILD_TYPE:-}" ] && args+=(-DCMAKE_BUILD_TYPE="$BUILD_TYPE")
# macOS's bash 3.2 calls an empty "${args[@]}" unbound.
cmake -S "$root" --preset "$preset" -B "$build" ${args[@]+"${args[@]}"} "$@"
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs"
