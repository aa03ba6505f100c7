#!/usr/bin/env bash
# Checks a universal macOS executable as a Mac would meet it:
#   release/macos/check-universal.sh FILE [EXTRA_DYLIB...]
# both arm64 and x86_64 slices, each a Mach-O executable for macOS 11.0,
# each code-signed under FILE's own name with a signature that holds for
# every page, and no dynamic library but libSystem and the EXTRA_DYLIBs
# named. Prints every miss and exits 1 when there is one.
# MAKE_BUNDLE names a make_bundle built for this machine: its --check
# verifies the signatures (release/build-macos.sh builds one).
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: check-universal.sh FILE [EXTRA_DYLIB...]" >&2; exit 2; }
make_bundle=${MAKE_BUNDLE:-}
[ -x "$make_bundle" ] ||
  { echo "check-universal: MAKE_BUNDLE must name a make_bundle built for this machine" >&2; exit 2; }
file=$1
shift
allowed=" /usr/lib/libSystem.B.dylib $* "
lipo=llvm-lipo-14
objdump=llvm-objdump-14
name=$(basename "$file")

problems=()
problem() { problems+=("$name: $1"); }
thin=$(mktemp -d "${TMPDIR:-/tmp}/check-universal.XXXXXX")
trap 'rm -rf "$thin"' EXIT

if ! archs=$("$lipo" -archs "$file" 2>&1); then
  problem "not a universal or Mach-O file: $archs"
elif [ "$(tr ' ' '\n' <<<"$archs" | sort | xargs)" != "arm64 x86_64" ]; then
  problem "architectures are '$(xargs <<<"$archs")', not arm64 and x86_64"
fi
for arch in arm64 x86_64; do
  slice="$thin/$arch"
  "$lipo" "$file" -thin "$arch" -output "$slice" 2>/dev/null || continue
  headers=$("$objdump" --macho --private-headers "$slice")
  grep -Eq '^MH_MAGIC_64 +[A-Z0-9_]+ +[A-Z0-9_]+ +0x[0-9a-f]+ +EXECUTE ' <<<"$headers" ||
    problem "$arch: not a Mach-O executable"
  minos=$(awk '$1 == "cmd" { build = ($2 == "LC_BUILD_VERSION") }
               build && $1 == "minos" { print $2; exit }' <<<"$headers")
  [ "$minos" = 11.0 ] || problem "$arch: minimum macOS is '${minos:-not recorded}', not 11.0"
  if ! grep -Eq '^ +cmd LC_CODE_SIGNATURE$' <<<"$headers"; then
    case $arch in
      arm64) problem "arm64: no code signature (Apple Silicon kills it at its first start)" ;;
      *) problem "$arch: no code signature (codesign --verify and notarization refuse the file)" ;;
    esac
  fi
  dylibs=$("$objdump" --macho --dylibs-used "$slice" | awk 'NR > 1 { print $1 }')
  for lib in $dylibs; do
    [[ "$allowed" == *" $lib "* ]] || problem "$arch: links $lib"
  done
  grep -qx /usr/lib/libSystem.B.dylib <<<"$dylibs" ||
    problem "$arch: does not link /usr/lib/libSystem.B.dylib"
done

# Every signature present, page by page, under the file's own name.
if ! verdict=$("$make_bundle" --check "$file" 2>&1); then
  problem "signature: ${verdict#make_bundle: }"
fi

for p in "${problems[@]}"; do echo "check-universal: $p" >&2; done
[ ${#problems[@]} -eq 0 ]
