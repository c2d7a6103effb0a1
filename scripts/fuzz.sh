#!/usr/bin/env bash
# `make fuzz`: builds the fuzz preset (libFuzzer, clang 16), makes the seed
# corpora, runs each fuzz target for FUZZ_SECONDS (default 600) on one core,
# then a long differential run against GNU tar. Prints the executions per
# second of every target and where the crash reproducers are.
#
#   FUZZ_SECONDS=60 make fuzz                 # a minute per target
#   FUZZ_TARGETS="tar_reader unpack" make fuzz
#   FUZZ_DIFFERENTIAL_CASES=0 make fuzz       # skip the differential run
#
# The corpora grow in build/fuzz/corpus/<target> and are kept between runs;
# crashes go to build/fuzz/artifacts/<target>/ (crash-*, leak-*, timeout-*,
# oom-*), libFuzzer's own output to build/fuzz/logs/<target>.log. After a
# crash the target is started again for the rest of its time (at most
# FUZZ_MAX_CRASHES restarts). Save a minimized reproducer of each fault in
# fuzz/regressions/<target>/, where `make test` replays it.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

seconds=${FUZZ_SECONDS:-600}
targets=${FUZZ_TARGETS:-"package_reader metadata decompress tar_reader unpack pe_resources icon_file version_resource"}
differential_cases=${FUZZ_DIFFERENTIAL_CASES:-5000}
max_crashes=${FUZZ_MAX_CRASHES:-5}
pelorun="$root/build/native/bin/pelorun"
# Stacks with file:line in the logs.
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ]; then
  ASAN_SYMBOLIZER_PATH=$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || true)
  export ASAN_SYMBOLIZER_PATH
fi

# The seed corpus and dictionary of each target.
seeds_of() {
  case "$1" in
    package_reader) echo package ;;
    metadata) echo metadata ;;
    decompress) echo zstd ;;
    tar_reader | unpack) echo tar ;;
    pe_resources) echo pe ;;
    icon_file) echo ico ;;
    version_resource) echo version ;;
    *) echo "unknown fuzz target: $1" >&2; exit 2 ;;
  esac
}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j2

work="$root/build/fuzz"
python3 fuzz/make_corpus.py --out "$work/seeds" --pelorun "$pelorun"
mkdir -p "$work/logs"

summary=()
found=0
for target in $targets; do
  kind=$(seeds_of "$target")
  corpus="$work/corpus/$target"
  artifacts="$work/artifacts/$target"
  log="$work/logs/$target.log"
  mkdir -p "$corpus" "$artifacts"
  : >"$log"
  echo "fuzz: $target for ${seconds}s (log: ${log#"$root"/})"
  units=0
  spent=0
  crashes=0
  start=$(date +%s)
  while :; do
    left=$((seconds - ($(date +%s) - start)))
    [ "$left" -ge 5 ] || break
    before=$(find "$artifacts" -type f | wc -l)
    status=0
    # One process, no -jobs/-fork: one core. The first directory receives new inputs.
    "$work/fuzz/${target}_fuzzer" "$corpus" "$work/seeds/$kind" \
      -dict="fuzz/dictionaries/$kind.dict" -max_total_time="$left" -timeout=30 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$artifacts/" >"$log.run" 2>&1 || status=$?
    cat "$log.run" >>"$log"
    run_units=$(grep -a 'stat::number_of_executed_units' "$log.run" | tail -1 | awk '{print $2}')
    units=$((units + ${run_units:-0}))
    after=$(find "$artifacts" -type f | wc -l)
    if [ "$status" -eq 0 ]; then
      break
    fi
    crashes=$((crashes + 1))
    echo "fuzz: $target stopped (status $status); reproducers: $((after - before)) new in ${artifacts#"$root"/}"
    grep -a -m3 -E 'ERROR: |FUZZ CHECK FAILED|SUMMARY: ' "$log.run" | sed 's/^/  /'
    [ "$crashes" -lt "$max_crashes" ] || break
  done
  rm -f "$log.run"
  spent=$(($(date +%s) - start))
  [ "$spent" -gt 0 ] || spent=1
  rate=$((units / spent))
  files=$(find "$artifacts" -type f | wc -l)
  [ "$files" -eq 0 ] || found=1
  summary+=("$(printf '%-15s %8d s %12d execs %8d execs/s %4d reproducers' "$target" "$spent" "$units" "$rate" "$files")")
done

if [ "$differential_cases" -gt 0 ]; then
  echo "fuzz: differential run against GNU tar, $differential_cases cases"
  differential_status=0
  python3 fuzz/differential.py --pelorun "$pelorun" --cases "$differential_cases" --seed "$(date +%s)" \
    --keep "$work/differential" || differential_status=$?
  summary+=("differential: $differential_cases cases, status $differential_status (disagreements kept in build/fuzz/differential)")
  [ "$differential_status" -eq 0 ] || found=1
fi

echo
echo "fuzz summary:"
printf '  %s\n' "${summary[@]}"
if [ "$found" -ne 0 ]; then
  echo "fuzz: faults found; reproducers in build/fuzz/artifacts/<target>/ (minimize one with"
  echo "  build/fuzz/fuzz/<target>_fuzzer -minimize_crash=1 -runs=20000 FILE, then save it in fuzz/regressions/<target>/)"
  exit 1
fi
