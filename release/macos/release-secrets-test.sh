#!/usr/bin/env bash
# The release job's decision for each set of secrets it may meet.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
t=$(mktemp -d "${TMPDIR:-/tmp}/release-secrets-test.XXXXXX")
trap 'rm -rf "$t"' EXIT
failed=0
certificate="MACOS_CERTIFICATE_P12_BASE64=x MACOS_CERTIFICATE_PASSWORD=x"
inputs="RELEASE_INPUTS_URL=x RELEASE_INPUTS_SHA256=x"
api_key="NOTARY_API_KEY_P8_BASE64=x NOTARY_API_KEY_ID=x NOTARY_API_ISSUER_ID=x"
apple_id="NOTARY_APPLE_ID=x NOTARY_APP_PASSWORD=x NOTARY_TEAM_ID=x"
# name|secrets|status|GITHUB_OUTPUT afterwards|a line it must print
while IFS='|' read -r name secrets status output line; do
  rm -f "$t/output"
  : >"$t/output"
  # shellcheck disable=SC2086
  got=$(env -i PATH="$PATH" GITHUB_OUTPUT="$t/output" $secrets bash "$here/release-secrets.sh" 2>&1) &&
    rc=0 || rc=$?
  if [ "$rc" != "$status" ] || [ "$(paste -sd ' ' "$t/output")" != "$output" ] ||
    ! grep -qF -- "$line" <<<"$got"; then
    echo "release-secrets-test: $name: status $rc, output '$(paste -sd ' ' "$t/output")', said: $got"
    failed=1
  fi
done <<CASES
no secrets||0|sign=false|release: skipped: no signing secrets are set
certificate, API key, inputs|$certificate $api_key $inputs|0|sign=true notary=api-key|notarizing with the api-key credentials
certificate, Apple ID, inputs|$certificate $apple_id $inputs|0|sign=true notary=apple-id|notarizing with the apple-id credentials
no notary credentials|$certificate $inputs|1||but not these: either NOTARY_API_KEY_P8_BASE64
half an API key|$certificate NOTARY_API_KEY_ID=x $inputs|1||but not these: either
no inputs|$certificate $api_key|1||but not these: RELEASE_INPUTS_URL RELEASE_INPUTS_SHA256
empty counts as unset|MACOS_CERTIFICATE_P12_BASE64=|0|sign=false|skipped
CASES
exit $failed
