#!/usr/bin/env bash
# Extraction and installation benchmarks. Prints one table row per case.
#
# Needs cmake, a C++17 compiler, zlib, Info-ZIP unzip and bsdtar (libarchive).
# On Debian or Ubuntu:
#     apt-get install cmake g++ zlib1g-dev unzip libarchive-tools
# (libarchive-tools is the one package added for these benchmarks; the rest
# come with the project's build.) This script installs nothing itself.
#
#   RUNS=20       timed rounds per case; each round runs every contender once
#   CASES="big small stored install lines universal"   the cases to run
#   BIG_MIB=150   size of the large entry
#   BUILD_DIR=…   build folder (default build-bench/ in the repository; built in Release)
#   TMPDIR        the scratch folder is made below it and removed at the end
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
runs=${RUNS:-20}
cases=${CASES:-big small stored install lines universal}
big_mib=${BIG_MIB:-150}
build=${BUILD_DIR:-$root/build-bench}

missing=()
for tool in cmake unzip bsdtar cat sync awk sort diff; do
  command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "missing: ${missing[*]}"
  echo "on Debian or Ubuntu: apt-get install cmake g++ zlib1g-dev unzip libarchive-tools"
  exit 1
fi
if ! unzip -v 2>/dev/null | grep -q Info-ZIP; then
  echo "unzip is not Info-ZIP unzip; on Debian or Ubuntu: apt-get install unzip"
  exit 1
fi

jobs=$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)
# PILVAX_DEMO builds the stand-in node without the tests: it plays the node
# in the installation case.
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DPILVAX_BENCH=ON -DPILVAX_TESTS=OFF \
  -DPILVAX_DEMO=ON >/dev/null
cmake --build "$build" -j "$jobs" --target make_bench_archives unzip_bench bench_timer \
  lines_bench make_bench_universal make_bundle go-pilvaxInstall-mac go-pilvaxRestart-mac \
  stand_in_node >/dev/null

timer=$build/bench/bench_timer
ours=$build/bench/unzip_bench
installer=$build/go-pilvaxInstall-mac
scratch=$(mktemp -d "${TMPDIR:-/tmp}/pilvax-bench.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/archives" "$scratch/results"

echo "generating archives in $scratch/archives"
"$build/bench/make_bench_archives" "$scratch/archives" --big-mib "$big_mib" \
  --node "$build/stand_in_node" --restarter "$build/go-pilvaxRestart-mac"

# One timed run: case, contender, the folder to run in, the command. Appends
# "SECONDS PEAK_KIB" to results/CASE.CONTENDER. The sync keeps the previous
# run's writes from landing in this one's time.
timed() {
  local case=$1 who=$2 folder=$3
  shift 3
  sync
  "$timer" -C "$folder" -- "$@" >>"$scratch/results/$case.$who"
}

# Sets cmd to a contender's extraction command, run inside its fresh folder.
extract_cmd() {
  local who=$1 archive=$2 folder=$3
  case $who in
    ours) cmd=("$ours" "$archive" "$folder") ;;
    infozip) cmd=(unzip -q -o "$archive") ;;
    bsdtar) cmd=(bsdtar -xf "$archive") ;;
  esac
}

# Medians and the median of per-round ratios: prints
# "OURS_S OTHER1_S OTHER2_S RATIO1 RATIO2 PEAK_OURS PEAK1 PEAK2" (peaks in MiB).
summarize() {
  local case=$1 a=$2 b=$3 c=$4
  paste -d ' ' "$scratch/results/$case.$a" "$scratch/results/$case.$b" \
    "$scratch/results/$case.$c" | awk '
    function median(v, n,   i, j, t) {
      for (i = 2; i <= n; i++) { t = v[i]; for (j = i - 1; j >= 1 && v[j] > t; j--) v[j + 1] = v[j]; v[j + 1] = t }
      return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
    }
    { n++; sa[n] = $1; sb[n] = $3; sc[n] = $5; rb[n] = $1 / $3; rc[n] = ($5 > 0 ? $1 / $5 : 0)
      if ($2 > pa) pa = $2; if ($4 > pb) pb = $4; if ($6 > pc) pc = $6 }
    END { printf "%.3f %.3f %.3f %.3f %.3f %.1f %.1f %.1f\n", median(sa, n), median(sb, n),
          median(sc, n), median(rb, n), median(rc, n), pa / 1024, pb / 1024, pc / 1024 }'
}

verdict() {  # value, limit
  awk -v v="$1" -v t="$2" 'BEGIN { print (v <= t ? "ok" : "MISS") }'
}

rows=()
failed=0

run_extraction() {
  local case=$1 archive=$2 limit_infozip=$3 limit_bsdtar=$4
  local who r k folder
  local -a cmd
  local -a order=(ours infozip bsdtar)
  echo "case $case: warm-up and check"
  for who in "${order[@]}"; do
    folder=$scratch/check/$who
    rm -rf "$folder"
    mkdir -p "$folder"
    extract_cmd "$who" "$archive" "$folder"
    "$timer" -C "$folder" -- "${cmd[@]}" >/dev/null
  done
  if ! diff -r "$scratch/check/ours" "$scratch/check/infozip" >/dev/null ||
     ! diff -r "$scratch/check/ours" "$scratch/check/bsdtar" >/dev/null; then
    echo "case $case: our extraction differs from Info-ZIP's or bsdtar's"
    rm -rf "$scratch/check"
    return 1
  fi
  rm -rf "$scratch/check"
  : >"$scratch/results/$case.ours"; : >"$scratch/results/$case.infozip"; : >"$scratch/results/$case.bsdtar"
  echo "case $case: $runs rounds"
  for ((r = 0; r < runs; r++)); do
    for ((k = 0; k < 3; k++)); do
      who=${order[(r + k) % 3]}  # rotate, so no contender always runs right after another
      folder=$scratch/run/$who
      rm -rf "$folder"
      mkdir -p "$folder"
      extract_cmd "$who" "$archive" "$folder"
      timed "$case" "$who" "$folder" "${cmd[@]}"
      rm -rf "$folder"
    done
  done
  read -r s_ours s_iz s_bt r_iz r_bt p_ours p_iz p_bt < <(summarize "$case" ours infozip bsdtar)
  local row
  row="| $case | $s_ours | $s_iz | $s_bt | $r_iz (≤ $limit_infozip $(verdict "$r_iz" "$limit_infozip")) | $r_bt (≤ $limit_bsdtar $(verdict "$r_bt" "$limit_bsdtar")) | $p_ours (< 16 $(verdict "$p_ours" 15.99)) / $p_iz / $p_bt |"
  rows+=("$row")
  echo "$row"
}

run_install() {
  local work=$scratch/install
  local dir=$work/node/ key=$work/key.json record=$work/node-record
  local password=bench-password address=5f1c00aa2b3c4d5e6f708192a3b4c5d6e7f80911
  mkdir -p "$work"
  cp "$scratch/archives/install.zip" "$work/go-pilvaxInstall-mac.zip"
  printf '{"address":"%s","crypto":{"cipher":"aes-128-ctr"},"version":3}\n' "$address" >"$key"
  printf '{"dir":"%s","privatekey":"%s","Password":"%s","port":"","wsport":""}\n' \
    "$dir" "$key" "$password" >"$work/config"
  export STAND_IN_NODE_RECORD=$record
  local -a ours_cmd=("$installer")
  local -a script_cmd=(sh "$root/bench/install_script.sh" "$dir" "$key" "$password" "$address" 30315 8545)

  echo "case install: warm-up and check"
  local out
  rm -rf "$dir" "$record" "$record.init"
  out=$(cd "$work" && "${ours_cmd[@]}" </dev/null)
  # $(...) ends when the node, which shares the output, has ended too.
  if [ "$(printf '%s\n' "$out" | tail -n 1)" != "Installed and started successfully" ] ||
     [ ! -e "$record" ]; then
    echo "case install: the installer did not install and start the node:"
    printf '%s\n' "$out" | tail -n 5
    return 1
  fi
  mv "$work/node" "$work/node-ours"
  rm -f "$record" "$record.init"
  out=$(cd "$work" && "${script_cmd[@]}" </dev/null)
  if [ "$(printf '%s\n' "$out" | tail -n 1)" != "Installed and started successfully" ]; then
    echo "case install: the shell script failed:"
    printf '%s\n' "$out" | tail -n 5
    return 1
  fi
  if ! diff -r -x startupParameter "$work/node-ours" "$work/node" >/dev/null; then
    echo "case install: the installer's tree differs from the script's"
    return 1
  fi
  rm -rf "$work/node-ours"

  : >"$scratch/results/install.ours"; : >"$scratch/results/install.script"
  echo "case install: $runs rounds"
  local r
  for ((r = 0; r < runs; r++)); do
    # Every run installs afresh: the installation folder is removed before it.
    rm -rf "$dir" "$record" "$record.init"
    if ((r % 2 == 0)); then
      timed install ours "$work" "${ours_cmd[@]}"
      rm -rf "$dir" "$record" "$record.init"
      timed install script "$work" "${script_cmd[@]}"
    else
      timed install script "$work" "${script_cmd[@]}"
      rm -rf "$dir" "$record" "$record.init"
      timed install ours "$work" "${ours_cmd[@]}"
    fi
  done
  rm -rf "$dir"
  read -r s_ours s_sh _ r_sh _ p_ours p_sh _ < <(summarize install ours script script)
  install_row="| install | $s_ours | $s_sh | $r_sh (≤ 0.70 $(verdict "$r_sh" 0.70)) | $p_ours / $p_sh |"
  echo "$install_row"
}

# 20,000 progress lines into a pipe, written a buffer at a time against each
# line as it is printed (as on a terminal).
run_lines() {
  local r
  local -a buffered=("$build/bench/lines_bench" 20000 buffered)
  local -a each=("$build/bench/lines_bench" 20000 each)
  : >"$scratch/results/lines.buffered"; : >"$scratch/results/lines.each"
  echo "case lines: $runs rounds"
  for ((r = 0; r < runs; r++)); do
    if ((r % 2 == 0)); then
      timed lines buffered "$scratch" "${buffered[@]}"
      timed lines each "$scratch" "${each[@]}"
    else
      timed lines each "$scratch" "${each[@]}"
      timed lines buffered "$scratch" "${buffered[@]}"
    fi
  done
  read -r s_buf s_each _ r_each _ _ _ _ < <(summarize lines buffered each each)
  lines_row="| 20,000 lines into a pipe | $s_buf | $s_each | $r_each (≤ 0.50 $(verdict "$r_each" 0.50)) |"
  echo "$lines_row"
}

# make_bundle --check of damaged universal files whose fat records all point
# at one slice of 43,000 load commands: refused within a second each, in
# memory that does not grow with the number of records.
run_universal() {
  local r name
  local -a names=(one-record two-records many-records)
  mkdir -p "$scratch/universal"
  "$build/bench/make_bench_universal" "$scratch/universal"
  for name in "${names[@]}"; do
    # The check must refuse each; the wrapper turns that into success.
    if "$build/make_bundle" --check "$scratch/universal/$name" 2>/dev/null; then
      echo "case universal: make_bundle --check accepted $name"
      return 1
    fi
    : >"$scratch/results/universal.$name"
  done
  echo "case universal: $runs rounds"
  for ((r = 0; r < runs; r++)); do
    for name in "${names[@]}"; do
      timed universal "$name" "$scratch" sh -c '! "$0" --check "$1" 2>/dev/null' \
        "$build/make_bundle" "$scratch/universal/$name"
    done
  done
  read -r s_one s_two s_many _ _ p_one p_two p_many < \
    <(summarize universal one-record two-records many-records)
  universal_row="| damaged universal files | $s_one / $s_two / $s_many (< 1 $(verdict "$s_many" 0.999)) | $p_one / $p_two / $p_many (many ≤ one + 1 $(verdict "$p_many" "$(awk -v p="$p_one" 'BEGIN { print p + 1 }')")) |"
  echo "$universal_row"
}

install_row=
lines_row=
universal_row=
for case in $cases; do
  case $case in
    big) run_extraction big "$scratch/archives/big-deflated.zip" 0.56 1.05 || failed=1 ;;
    small) run_extraction small "$scratch/archives/small-files.zip" 0.62 0.90 || failed=1 ;;
    stored) run_extraction stored "$scratch/archives/big-stored.zip" 0.25 1.00 || failed=1 ;;
    install) run_install || failed=1 ;;
    lines) run_lines || failed=1 ;;
    universal) run_universal || failed=1 ;;
    *) echo "unknown case: $case"; failed=1 ;;
  esac
done

if [ ${#rows[@]} -gt 0 ]; then
  echo
  echo "Extraction, $runs rounds (median seconds; ratio = median of per-round ratios; peak RSS in MiB):"
  echo
  echo "| case | ours s | Info-ZIP s | bsdtar s | ours / Info-ZIP | ours / bsdtar | peak RSS ours / Info-ZIP / bsdtar |"
  echo "|---|---|---|---|---|---|---|"
  for row in "${rows[@]}"; do echo "$row"; done
fi
if [ -n "$install_row" ]; then
  echo
  echo "Whole installation, $runs rounds:"
  echo
  echo "| case | installer s | shell script s | installer / script | peak RSS installer / script |"
  echo "|---|---|---|---|---|"
  echo "$install_row"
fi
if [ -n "$lines_row" ]; then
  echo
  echo "Output, $runs rounds:"
  echo
  echo "| case | a buffer at a time s | each line s | buffered / each |"
  echo "|---|---|---|---|"
  echo "$lines_row"
fi
if [ -n "$universal_row" ]; then
  echo
  echo "make_bundle --check of a universal file with 1, 2 and 2,000 fat records at one slice, $runs rounds:"
  echo
  echo "| case | seconds 1 / 2 / 2,000 | peak RSS MiB 1 / 2 / 2,000 |"
  echo "|---|---|---|"
  echo "$universal_row"
fi
exit $failed
