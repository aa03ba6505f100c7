#!/usr/bin/env bash
# Checks a universal macOS executable as a Mac would meet it:
#   release/macos/check-universal.sh FILE [EXTRA_DYLIB...]
# both arm64 and x86_64 slices, each a Mach-O executable for macOS 11.0, the
# arm64 slice code-signed under FILE's own name, and no dynamic library but
# libSystem and the EXTRA_DYLIBs named. Prints every miss and exits 1 when
# there is one.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: check-universal.sh FILE [EXTRA_DYLIB...]" >&2; exit 2; }
file=$1
shift
allowed=" /usr/lib/libSystem.B.dylib $* "
lipo=llvm-lipo-14
objdump=llvm-objdump-14
name=$(basename "$file")

# A big-endian 32-bit number at byte offset $2 of file $1.
be32() { echo $((16#$(od -An -tx1 -j "$2" -N 4 "$1" | tr -d ' \n'))); }

# The identifier in the code directory of slice $1 (headers $2): the name the
# linker signed it under.
signatureIdentifier() {
  local offset blob count i cd=""
  offset=$(awk '$1 == "cmd" { sig = ($2 == "LC_CODE_SIGNATURE") }
                sig && $1 == "dataoff" { print $2; exit }' <<<"$2")
  blob="$thin/signature"
  tail -c +$((offset + 1)) "$1" >"$blob"
  [ "$(be32 "$blob" 0)" = $((0xfade0cc0)) ] || return 0  # not an embedded signature
  count=$(be32 "$blob" 8)
  for ((i = 0; i < count; i++)); do
    if [ "$(be32 "$blob" $((12 + 8 * i)))" = 0 ]; then  # slot 0: the code directory
      cd=$(be32 "$blob" $((16 + 8 * i)))
    fi
  done
  [ -n "$cd" ] && [ "$(be32 "$blob" "$cd")" = $((0xfade0c02)) ] || return 0
  tail -c +$((cd + $(be32 "$blob" $((cd + 20))) + 1)) "$blob" | tr '\0' '\n' | sed -n 1p
}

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
  if [ "$arch" = arm64 ]; then
    if ! grep -Eq '^ +cmd LC_CODE_SIGNATURE$' <<<"$headers"; then
      problem "arm64: no code signature (Apple Silicon kills it at its first start)"
    else
      identifier=$(signatureIdentifier "$slice" "$headers")
      [ "$identifier" = "$name" ] ||
        problem "arm64: the signature names '$identifier': it was linked under another name"
    fi
  fi
  dylibs=$("$objdump" --macho --dylibs-used "$slice" | awk 'NR > 1 { print $1 }')
  for lib in $dylibs; do
    [[ "$allowed" == *" $lib "* ]] || problem "$arch: links $lib"
  done
  grep -qx /usr/lib/libSystem.B.dylib <<<"$dylibs" ||
    problem "$arch: does not link /usr/lib/libSystem.B.dylib"
done

for p in "${problems[@]}"; do echo "check-universal: $p" >&2; done
[ ${#problems[@]} -eq 0 ]
