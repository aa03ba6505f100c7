#!/usr/bin/env bash
# Shows that the macOS cross build is reproducible: builds the universal
# programs once more from a copy of the sources at another path, with another
# HOME, cache folder and build folder, and compares them byte for byte with
# the ones release/build-macos.sh put in DIR.
#   release/check-reproducible.sh DIR
# The pinned zig is linked (or copied) into the new cache folder rather than
# fetched again, and zig's own cache (the libc++ it builds for each target
# from its own sources) is shared: the project's build starts from nothing.
# The new source folder's path holds a space, as many people's do. JOBS and
# PILVAX_VERSION are passed on.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: release/check-reproducible.sh DIR" >&2; exit 2; }
root=$(cd "$(dirname "$0")/.." && pwd)
first=$(cd "$1" && pwd)
programs=(go-pilvaxInstall-mac go-pilvaxRestart-mac)
for program in "${programs[@]}"; do
  [ -f "$first/$program" ] || { echo "reproducible: $first/$program is missing" >&2; exit 2; }
done

again=$(mktemp -d "${TMPDIR:-/tmp}/pilvax rebuild.XXXXXX")
trap 'rm -rf "$again"' EXIT
mkdir "$again/home" "$again/cache" "$again/sources"
# The sources as they stand, without build folders or history.
tar -C "$root" --exclude=./.git --exclude='./build*' --exclude=./out -cf - . |
  tar -C "$again/sources" -xf -
cache=${XDG_CACHE_HOME:-$HOME/.cache}
if [ -d "$cache/pilvax-zig" ]; then
  cp -al "$cache/pilvax-zig" "$again/cache/" 2>/dev/null || cp -a "$cache/pilvax-zig" "$again/cache/"
fi
zig_cache=${ZIG_GLOBAL_CACHE_DIR:-$cache/zig}

echo "reproducible: building again in $again"
env HOME="$again/home" XDG_CACHE_HOME="$again/cache" ZIG_GLOBAL_CACHE_DIR="$zig_cache" \
  TESTS=0 BUILD_DIR="$again/build" \
  "$again/sources/release/build-macos.sh" "$again/universal"

different=0
for program in "${programs[@]}"; do
  if cmp "$first/$program" "$again/universal/$program"; then
    echo "reproducible: $program: the same bytes ($(sha256sum <"$first/$program" | cut -c1-64))"
  else
    echo "reproducible: $program differs between the two builds" >&2
    different=1
  fi
done
exit $different
