#!/usr/bin/env bash
# Installs what building needs, when it is missing:
#   ./install-prerequisites.sh demo    compilers, CMake, zlib
#   ./install-prerequisites.sh tests   the above, GoogleTest and python3 (it
#                                      checks the launch agent example)
#   ./install-prerequisites.sh macos   what release/build-macos.sh needs: CMake,
#                                      llvm-14, npm, GoogleTest's sources
#                                      (Debian only)
#   ./install-prerequisites.sh ci      all of these, and clang with the
#                                      sanitizer and fuzzer runtimes
# Debian or Ubuntu: apt-get, as root or through sudo. macOS: Homebrew. When it
# cannot install, it prints the one command that would and exits 1; elsewhere
# it does nothing and the build reports what it lacks.
#   NO_INSTALL=1   only print that command
# run-tests.sh, run-demo.sh and .ci/run call it; the package lists live here.
set -euo pipefail

purpose=${1:-}
case $purpose in
  demo | tests | macos | ci) ;;
  *)
    echo "usage: install-prerequisites.sh demo|tests|macos|ci" >&2
    exit 2
    ;;
esac

say() { echo "prerequisites: $*"; }

cannot() {
  say "missing: $2"
  say "run: $1"
  exit 1
}

# Debian packages; "command=package" is present when the command is, whatever
# installed it (npm often comes with a nodejs from elsewhere).
debian_packages() {
  case $purpose in
    demo | tests | ci) echo cmake make gcc g++ zlib1g-dev ;;
  esac
  case $purpose in
    tests | ci) echo libgtest-dev libgmock-dev python3 ;;
  esac
  case $purpose in
    macos | ci) echo cmake make llvm-14 googletest ca-certificates npm=npm ;;
  esac
  case $purpose in
    ci) echo clang libclang-rt-14-dev util-linux coreutils ;;
  esac
}

homebrew_formulae() {
  echo cmake
  case $purpose in
    tests) echo googletest ;;
  esac
}

install_debian() {
  local missing=() entry package
  for entry in $(debian_packages | tr " " "\n" | awk '!seen[$0]++'); do
    package=${entry#*=}
    if [ "$entry" != "$package" ]; then
      command -v "${entry%%=*}" >/dev/null && continue
    elif [ "$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null)" = "install ok installed" ]; then
      continue
    fi
    missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return
  local install=(apt-get install -y --no-install-recommends "${missing[@]}")
  local sudo=() as=""
  if [ "$(id -u)" != 0 ]; then
    command -v sudo >/dev/null || cannot "su -c 'apt-get update && ${install[*]}'" "${missing[*]}"
    sudo=(sudo)
    as="sudo "
  fi
  local command="${as}apt-get update && ${as}${install[*]}"
  [ "${NO_INSTALL:-0}" = 1 ] && cannot "$command" "${missing[*]}"
  say "installing ${missing[*]} with ${as}apt-get"
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update || cannot "$command" "${missing[*]}"
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive "${install[@]}" || cannot "$command" "${missing[*]}"
}

install_homebrew() {
  if ! xcode-select -p >/dev/null 2>&1; then
    cannot "xcode-select --install" "the Command Line Tools (compilers, the macOS SDK)"
  fi
  local missing=() formula
  for formula in $(homebrew_formulae); do
    brew list --versions "$formula" >/dev/null 2>&1 && continue
    # A cmake from elsewhere serves as well.
    [ "$formula" = cmake ] && command -v cmake >/dev/null && continue
    missing+=("$formula")
  done
  [ ${#missing[@]} -eq 0 ] && return
  command -v brew >/dev/null ||
    cannot "brew install ${missing[*]} (after installing Homebrew from https://brew.sh)" "${missing[*]}"
  [ "${NO_INSTALL:-0}" = 1 ] && cannot "brew install ${missing[*]}" "${missing[*]}"
  say "installing ${missing[*]} with Homebrew"
  brew install "${missing[@]}" || cannot "brew install ${missing[*]}" "${missing[*]}"
}

case $(uname -s) in
  Linux)
    if command -v dpkg-query >/dev/null && command -v apt-get >/dev/null; then
      install_debian
    fi
    ;;
  Darwin)
    case $purpose in
      macos | ci) say "the $purpose set-up is for Debian or Ubuntu"; exit 1 ;;
    esac
    install_homebrew
    ;;
esac
