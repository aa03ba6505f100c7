#!/usr/bin/env bash
# The release job's signed path, one step per call, on a Mac runner:
#   release/macos/release-sign.sh import|sign|notarize|check|bundle|cleanup
# WORK holds universal/ (the cross-built, ad hoc signed programs); signed/,
# out/ and the rest are made there. The secrets come from the environment
# (release/macos/release-secrets.sh has checked them; docs/releasing.md lists
# them). Values that later steps need go through $GITHUB_ENV.
set -euo pipefail
step=${1:?usage: release-sign.sh import|sign|notarize|check|bundle|cleanup}
: "${WORK:?WORK must name the work folder of the job}"
temp=${RUNNER_TEMP:-${TMPDIR:-/tmp}}
keychain="$temp/release-signing.keychain-db"
programs=(go-pilvaxInstall-mac go-pilvaxRestart-mac)

fail() {
  echo "release: $*" >&2
  exit 1
}
remember() { echo "$1=$2" >>"${GITHUB_ENV:-/dev/null}"; }

# A keychain of its own, unlocked for the job and removed after it: the
# runner's login keychain never holds the certificate.
import_certificate() {
  local password p12="$temp/certificate.p12" identity
  password=$(openssl rand -base64 24)
  echo "::add-mask::$password"
  base64 --decode <<<"$MACOS_CERTIFICATE_P12_BASE64" >"$p12"
  security create-keychain -p "$password" "$keychain"
  security set-keychain-settings -lut 21600 "$keychain"
  security unlock-keychain -p "$password" "$keychain"
  security import "$p12" -k "$keychain" -P "$MACOS_CERTIFICATE_PASSWORD" -f pkcs12 \
    -T /usr/bin/codesign
  rm -f "$p12"
  security set-key-partition-list -S apple-tool:,apple:,codesign: -s -k "$password" "$keychain" >/dev/null
  # shellcheck disable=SC2046
  security list-keychains -d user -s "$keychain" $(security list-keychains -d user | tr -d '"')
  identity=$(security find-identity -v -p codesigning "$keychain" |
    awk '/"Developer ID Application: / { print $2; exit }')
  [ -n "$identity" ] || fail "the certificate holds no Developer ID Application identity"
  remember SIGNING_IDENTITY "$identity"
}

# New files, never a rewrite in place: macOS keeps a signature's verdict per
# inode. codesign signs every architecture of a universal file, each under
# the name the program ships with.
sign_programs() {
  : "${SIGNING_IDENTITY:?the import step did not run}"
  rm -rf "$WORK/signed"
  mkdir "$WORK/signed"
  for program in "${programs[@]}"; do
    cp "$WORK/universal/$program" "$WORK/signed/$program"
    codesign --force --sign "$SIGNING_IDENTITY" --keychain "$keychain" \
      --options runtime --timestamp --identifier "$program" "$WORK/signed/$program"
  done
}

notary_auth() {
  if [ -n "${NOTARY_API_KEY_P8_BASE64:-}" ]; then
    base64 --decode <<<"$NOTARY_API_KEY_P8_BASE64" >"$temp/notary-key.p8"
    auth=(--key "$temp/notary-key.p8" --key-id "$NOTARY_API_KEY_ID" --issuer "$NOTARY_API_ISSUER_ID")
  else
    auth=(--apple-id "$NOTARY_APPLE_ID" --password "$NOTARY_APP_PASSWORD" --team-id "$NOTARY_TEAM_ID")
  fi
}

# A bare program cannot be stapled: Gatekeeper asks Apple's service for the
# ticket at the first start of a downloaded copy.
notarize() {
  local result="$WORK/notarization.json" status id auth
  notary_auth
  rm -f "$WORK/notarize.zip"
  ditto -c -k --keepParent "$WORK/signed" "$WORK/notarize.zip"
  xcrun notarytool submit "$WORK/notarize.zip" "${auth[@]}" --wait --output-format json \
    | tee "$result"
  status=$(plutil -extract status raw -o - "$result")
  id=$(plutil -extract id raw -o - "$result")
  xcrun notarytool log "$id" "${auth[@]}" || true
  rm -f "$temp/notary-key.p8"
  [ "$status" = Accepted ] || fail "notarization says $status"
}

# Whether Gatekeeper would start it. spctl's execute assessment is meant for
# apps and may call a bare program "not an app"; the assessment of its
# primary signature then says whether it is notarized.
assess() {
  local program=$1 verdict
  if verdict=$(spctl --assess --type execute -vv "$program" 2>&1); then
    echo "$verdict"
    return 0
  fi
  echo "$verdict"
  grep -q "does not seem to be an app" <<<"$verdict" || return 1
  verdict=$(spctl --assess --type open --context context:primary-signature -vv "$program" 2>&1) ||
    { echo "$verdict"; return 1; }
  echo "$verdict"
  grep -q "source=Notarized Developer ID" <<<"$verdict"
}

check_programs() {
  for program in "${programs[@]}"; do
    local file="$WORK/signed/$program"
    codesign --verify --strict --verbose=2 "$file"
    for arch in arm64 x86_64; do
      codesign --verify --strict --verbose=2 -a "$arch" "$file"
    done
    codesign -dvv "$file" 2>&1 | grep -q '^Authority=Developer ID Application: ' ||
      fail "$program is not signed with a Developer ID"
    codesign -dvv "$file" 2>&1 | grep -q 'flags=.*runtime' ||
      fail "$program is signed without the hardened runtime"
    assess "$file" || fail "Gatekeeper would refuse $program"
  done
}

# The vendor's node and its files come as one archive whose SHA-256 is a
# secret too: nothing downloaded is used before it matches.
bundle() {
  local inputs="$WORK/inputs" version archive sums bootnodes=()
  rm -rf "$inputs" "$WORK/out"
  mkdir -p "$inputs"
  curl -fsSL --proto '=https' "$RELEASE_INPUTS_URL" -o "$WORK/inputs.tar.gz"
  echo "$RELEASE_INPUTS_SHA256  $WORK/inputs.tar.gz" | shasum -a 256 -c - ||
    fail "the release inputs do not match RELEASE_INPUTS_SHA256"
  tar -C "$inputs" -xzf "$WORK/inputs.tar.gz" go-pilvax pilvax.json
  tar -C "$inputs" -xzf "$WORK/inputs.tar.gz" bootnodes 2>/dev/null && bootnodes=(--bootnodes "$inputs/bootnodes")
  cmake -S . -B "$WORK/host" -DCMAKE_BUILD_TYPE=Release -DPILVAX_TESTS=OFF >/dev/null
  cmake --build "$WORK/host" --target make_bundle -j 4 >/dev/null
  version=$("$WORK/signed/go-pilvaxInstall-mac" --version | awk '{ print $2 }')
  "$WORK/host/make_bundle" --node "$inputs/go-pilvax" --installer "$WORK/signed/go-pilvaxInstall-mac" \
    --restarter "$WORK/signed/go-pilvaxRestart-mac" --pilvax-json "$inputs/pilvax.json" \
    ${bootnodes[@]+"${bootnodes[@]}"} --version "$version" --out "$WORK/out" | tee "$WORK/made.txt"
  archive=$(sed -n 's/^archive: //p' "$WORK/made.txt")
  tail -n 1 "$WORK/made.txt" >"$archive.sha256"
  sums=$(cat "$WORK/unsigned-programs.sha256")
  cat >"$WORK/out/release-notes.md" <<NOTES
SHA-256 of $(basename "$archive"), to compare with your download:

    $(cat "$archive.sha256")

The programs in it are signed with a Developer ID and notarized. The SHA-256
of the unsigned programs as the cross build made them, which a rebuild from
the tagged sources reproduces (docs/releasing.md, "Rebuilding a release"):

$(sed 's/^/    /' <<<"$sums")
NOTES
}

case $step in
  import) import_certificate ;;
  sign) sign_programs ;;
  notarize) notarize ;;
  check) check_programs ;;
  bundle) bundle ;;
  cleanup) security delete-keychain "$keychain" 2>/dev/null || true ;;
  *) fail "unknown step $step" ;;
esac
