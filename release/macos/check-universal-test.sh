#!/usr/bin/env bash
# Shows that check-universal.sh refuses, each for its reason, what a Mac
# would not run as built: made from the checked universal binaries in DIR.
#   release/macos/check-universal-test.sh DIR
# MAKE_BUNDLE as for check-universal.sh.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: check-universal-test.sh DIR" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
universal=$(cd "$1" && pwd)
bad=$(mktemp -d "${TMPDIR:-/tmp}/check-universal-test.XXXXXX")
trap 'rm -rf "$bad"' EXIT
lipo=llvm-lipo-14

# A big-endian 32-bit number at byte offset $2 of file $1.
be32() { echo $((16#$(od -An -tx1 -j "$2" -N 4 "$1" | tr -d ' \n'))); }
# The byte at offset $2 of file $1 inverted, in place.
flip() {
  local byte
  byte=$(od -An -tu1 -j "$2" -N 1 "$1" | tr -d ' ')
  printf "\\$(printf %03o $((255 - byte)))" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}
# Universal file $2 made of the arm64 slice $1 and the x86_64 slice of file $3.
combine() {
  "$lipo" "$3" -thin x86_64 -output "$bad/x86_64"
  mkdir -p "$(dirname "$2")"
  "$lipo" -create "$1" "$bad/x86_64" -output "$2"
}

installer="$universal/go-pilvaxInstall-mac"
arm64="$bad/arm64"
"$lipo" "$installer" -thin arm64 -output "$arm64"
signature=$(llvm-objdump-14 --macho --private-headers "$arm64" |
  awk '$1 == "cmd" { sig = ($2 == "LC_CODE_SIGNATURE") } sig && $1 == "dataoff" { print $2; exit }')
directory=$((signature + $(be32 "$arm64" $((signature + 16)))))  # the first index entry's blob
first_hash=$((directory + $(be32 "$arm64" $((directory + 16)))))
page_shift=$(od -An -tu1 -j $((directory + 39)) -N 1 "$arm64" | tr -d ' ')
changed_page=$((40000 / (1 << page_shift) + 1))

mkdir "$bad/thin"
cp "$arm64" "$bad/thin/go-pilvaxInstall-mac"
cp "$arm64" "$bad/code"
flip "$bad/code" 40000
combine "$bad/code" "$bad/code-changed/go-pilvaxInstall-mac" "$installer"
cp "$arm64" "$bad/hash"
flip "$bad/hash" "$first_hash"
combine "$bad/hash" "$bad/hash-changed/go-pilvaxInstall-mac" "$installer"
# LC_CODE_SIGNATURE (0x1d, 16 bytes, then the signature's offset and size),
# found among the load commands; its size cut to 100 bytes.
size_at=$(od -An -tu4 -v -N 32768 "$arm64" | tr -s ' ' '\n' | sed '/^$/d' |
  awk -v off="$signature" '{ w[NR] = $1 } END {
    for (i = 1; i + 2 <= NR; i++) if (w[i] == 29 && w[i + 1] == 16 && w[i + 2] == off) { print 4 * (i + 2); exit } }')
[ -n "$size_at" ] || { echo "check-universal-test: no LC_CODE_SIGNATURE found in $arm64"; exit 1; }
cp "$arm64" "$bad/cut"
printf '\144\000\000\000' | dd of="$bad/cut" bs=1 seek="$size_at" conv=notrunc status=none
combine "$bad/cut" "$bad/signature-cut/go-pilvaxInstall-mac" "$installer"
# The x86_64 slice with its LC_CODE_SIGNATURE, the last load command, no
# longer counted: unsigned, as the linker makes it.
"$lipo" "$installer" -thin x86_64 -output "$bad/x86_64-signed"
le32() { printf "\\$(printf %03o $(($1 & 255)))\\$(printf %03o $(($1 >> 8 & 255)))\\$(printf %03o $(($1 >> 16 & 255)))\\$(printf %03o $(($1 >> 24 & 255)))"; }
le32_at() { echo $((16#$(od -An -tx1 -j "$2" -N 4 "$1" | awk '{ print $4 $3 $2 $1 }'))); }
commands=$(le32_at "$bad/x86_64-signed" 16)
commands_size=$(le32_at "$bad/x86_64-signed" 20)
le32 $((commands - 1)) | dd of="$bad/x86_64-signed" bs=1 seek=16 conv=notrunc status=none
le32 $((commands_size - 16)) | dd of="$bad/x86_64-signed" bs=1 seek=20 conv=notrunc status=none
mkdir "$bad/x86_64-unsigned"
"$lipo" -create "$arm64" "$bad/x86_64-signed" -output "$bad/x86_64-unsigned/go-pilvaxInstall-mac"
cp "$universal/go-pilvaxRestart-mac" "$bad/renamed"
printf 'not a program\n' >"$bad/text"

failed=0
while IFS='|' read -r file extra reason; do
  if out=$("$here/check-universal.sh" "$file" $extra 2>&1); then
    echo "check-universal-test: $file was accepted; expected: $reason"
    failed=1
  elif ! grep -qF -- "$reason" <<<"$out"; then
    echo "check-universal-test: $file: expected '$reason', got: $out"
    failed=1
  fi
done <<CASES
$bad/thin/go-pilvaxInstall-mac|/usr/lib/libz.1.dylib|architectures are 'arm64', not arm64 and x86_64
$installer||x86_64: links /usr/lib/libz.1.dylib
$bad/renamed||the signature names 'go-pilvaxRestart-mac', not 'renamed'
$bad/text||not a universal or Mach-O file
$bad/x86_64-unsigned/go-pilvaxInstall-mac|/usr/lib/libz.1.dylib|x86_64: no code signature (codesign --verify and notarization refuse the file)
$bad/code-changed/go-pilvaxInstall-mac|/usr/lib/libz.1.dylib|signature: the arm64 slice of $bad/code-changed/go-pilvaxInstall-mac has a bad code signature: page $changed_page of
$bad/hash-changed/go-pilvaxInstall-mac|/usr/lib/libz.1.dylib|has a bad code signature: page 1 of
$bad/signature-cut/go-pilvaxInstall-mac|/usr/lib/libz.1.dylib|has a bad code signature: the signature is cut short: its blob claims
CASES
exit $failed
