#!/usr/bin/env bash
# Builds the programs and runs the demo: makes a sample release with the
# bundle tool, installs it with the stand-in node, shows the installed tree and
# the node's arguments, then restarts the node from inside the installation
# directory and compares the arguments. Everything happens in a fresh
# temporary folder. What the build needs is installed first when missing (see
# install-prerequisites.sh).
#   BUILD_DIR=…  where to build (default: build-demo/)
#   JOBS=…       parallel build jobs (default: one per processor)
#   PROGRAMS_DIR=…  build nothing: take the five programs from this folder
#                (CI's Mac jobs run the cross-built ones this way)
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
build=${PROGRAMS_DIR:-${BUILD_DIR:-$root/build-demo}}
jobs=${JOBS:-$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)}
if [ -z "${PROGRAMS_DIR:-}" ]; then
  "$root/install-prerequisites.sh" demo
  # The demo preset leaves the tests out (no GoogleTest) but builds the
  # stand-in node and show_node_record.
  cmake -S "$root" --preset demo -B "$build" >/dev/null
  cmake --build "$build" -j "$jobs" --target \
    go-pilvaxInstall-mac go-pilvaxRestart-mac stand_in_node make_bundle show_node_record >/dev/null
fi
for program in go-pilvaxInstall-mac go-pilvaxRestart-mac stand_in_node make_bundle show_node_record; do
  if [ ! -x "$build/$program" ]; then
    echo "demo: $build/$program is missing; the build failed" >&2
    exit 1
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/pilvax-demo.XXXXXX")
work=$(cd "$work" && pwd -P)
samples="$work/samples"
out="$work/release"
# The release's version is the one the programs were built with.
version=$("$build/go-pilvaxInstall-mac" --version | awk '{ print $2 }')
release="$out/go-pilvax-$version-macos"
install_dir="$work/node/"
mkdir "$samples"

json_string() {
  local s=${1//\\/\\\\}
  s=${s//\"/\\\"}
  printf '"%s"' "$s"
}

# Sample inputs. The stand-in node reads none of them; they show the shape.
printf '%s\n' '{"config":{"chainId":20191,"homesteadBlock":0},"difficulty":"0x400","gasLimit":"0x8000000","alloc":{}}' \
  >"$samples/pilvax.json"
printf '%s\n' 'enode://6f8a80d14311c39f35f516fa664deaaaa13e85b2f7493f37f6144d86991ec012937307647bd3b9a82abe2974e1407241d54947bbb39763a4cac9f77166ad92a0@127.0.0.1:30303' \
  >"$samples/bootnodes"
printf '%s\n' '{"address":"8d2a6a1b0c4f7e93d5e4b1a2c3d4e5f60718293a","crypto":{"cipher":"aes-128-ctr","ciphertext":"00"},"id":"demo","version":3}' \
  >"$work/account-key.json"
chmod 600 "$work/account-key.json"

section() { printf '\n== %s\n' "$1"; }

# The stand-in node and the programs are built for this machine, not for
# macOS: --host-build lets them through the bundle tool's macOS checks.
section "Making the release in $out"
"$build/make_bundle" --node "$build/stand_in_node" --restarter "$build/go-pilvaxRestart-mac" \
  --installer "$build/go-pilvaxInstall-mac" --pilvax-json "$samples/pilvax.json" \
  --bootnodes "$samples/bootnodes" --version "$version" --out "$out" --host-build
ls -l "$out" "$release"

# What an operator does first, before touching the config.
section "Checking SHA256SUMS"
if command -v sha256sum >/dev/null; then
  (cd "$release" && sha256sum -c SHA256SUMS)
else
  (cd "$release" && shasum -a 256 -c SHA256SUMS)
fi

# The bundle's config is a template; fill it in as an operator would.
{
  printf '{\n'
  printf '  "dir": %s,\n' "$(json_string "$install_dir")"
  printf '  "privatekey": %s,\n' "$(json_string "$work/account-key.json")"
  printf '  "Password": "demo password",\n'
  printf '  "port": "30315",\n'
  printf '  "wsport": "8545"\n'
  printf '}\n'
} >"$release/config"
section "The config"
cat "$release/config"

# The node shares the installer's standard output, so reading the pipe to its
# end also waits for the stand-in node, which exits right after recording.
section "Running the installer in $release"
(cd "$release" && STAND_IN_NODE_RECORD="$work/install-record" ./go-pilvaxInstall-mac | cat)

section "The installed tree"
ls -lR "$install_dir"

section "startupParameter"
cat "$install_dir/startupParameter"
echo

section "Arguments the node received from the installer"
"$build/show_node_record" "$work/install-record" | tee "$work/install-args"

section "Running the restarter in $install_dir"
(cd "$install_dir" && STAND_IN_NODE_RECORD="$work/restart-record" ./go-pilvaxRestart-mac | cat)

section "Arguments the node received from the restarter"
"$build/show_node_record" "$work/restart-record" | tee "$work/restart-args"

echo
if cmp -s "$work/install-args" "$work/restart-args"; then
  echo "The restart repeated the installation's start exactly."
else
  echo "The two argument lists differ:"
  diff "$work/install-args" "$work/restart-args" || true
  exit 1
fi
echo "Everything is in $work (remove it with: rm -rf '$work')"
