#!/usr/bin/env bash
# Shows that check-universal.sh refuses, each for its reason, what a Mac
# would not run as built: made from the checked universal binaries in DIR.
#   release/macos/check-universal-test.sh DIR
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: check-universal-test.sh DIR" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
universal=$(cd "$1" && pwd)
bad=$(mktemp -d "${TMPDIR:-/tmp}/check-universal-test.XXXXXX")
trap 'rm -rf "$bad"' EXIT

llvm-lipo-14 "$universal/go-pilvaxInstall-mac" -thin arm64 -output "$bad/go-pilvaxInstall-mac"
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
$bad/go-pilvaxInstall-mac|/usr/lib/libz.1.dylib|architectures are 'arm64', not arm64 and x86_64
$universal/go-pilvaxInstall-mac||x86_64: links /usr/lib/libz.1.dylib
$bad/renamed||arm64: the signature names 'go-pilvaxRestart-mac'
$bad/text||not a universal or Mach-O file
CASES
exit $failed
