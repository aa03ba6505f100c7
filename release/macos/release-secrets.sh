#!/usr/bin/env bash
# The release job's first decision: sign and notarize, or say it was skipped.
# Reads the job's secrets from the environment and writes sign=true|false and
# notary=api-key|apple-id to $GITHUB_OUTPUT (standard output without it).
#   none of them set      skipped: says so and exits 0
#   all that one way needs  sign=true
#   some, not enough      exits 1 naming what is missing: a half-configured
#                         release must not pass for a skipped one
# docs/releasing.md lists the secrets.
set -euo pipefail
summary=${GITHUB_STEP_SUMMARY:-/dev/null}
output() {
  if [ -n "${GITHUB_OUTPUT:-}" ]; then echo "$1" >>"$GITHUB_OUTPUT"; else echo "$1"; fi
}
certificate=(MACOS_CERTIFICATE_P12_BASE64 MACOS_CERTIFICATE_PASSWORD)
api_key=(NOTARY_API_KEY_P8_BASE64 NOTARY_API_KEY_ID NOTARY_API_ISSUER_ID)
apple_id=(NOTARY_APPLE_ID NOTARY_APP_PASSWORD NOTARY_TEAM_ID)
inputs=(RELEASE_INPUTS_URL RELEASE_INPUTS_SHA256)

# The names among "$@" that are unset or empty.
missing() {
  local name
  for name in "$@"; do [ -n "${!name:-}" ] || printf '%s ' "$name"; done
}
every=("${certificate[@]}" "${api_key[@]}" "${apple_id[@]}" "${inputs[@]}")
if [ "$(missing "${every[@]}")" = "$(printf '%s ' "${every[@]}")" ]; then
  line="release: skipped: no signing secrets are set, so nothing is signed with a Developer ID or notarized (docs/releasing.md says which to add)"
  echo "$line"
  echo "$line" >>"$summary"
  output sign=false
  exit 0
fi

absent=$(missing "${certificate[@]}" "${inputs[@]}")
if [ -z "$(missing "${api_key[@]}")" ]; then
  notary=api-key
elif [ -z "$(missing "${apple_id[@]}")" ]; then
  notary=apple-id
else
  notary=
  absent+="either ${api_key[*]} or ${apple_id[*]}"
fi
if [ -n "$absent" ]; then
  echo "release: some signing secrets are set but not these: ${absent% }" >&2
  exit 1
fi
echo "release: signing with a Developer ID, notarizing with the $notary credentials"
output sign=true
output "notary=$notary"
