#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer in BUILD_DIR and runs
# each for SECONDS (default 60) on a working copy of its corpus.
#
#   fuzz/run_fuzz.sh BUILD_DIR [SECONDS] [TARGET...]
#
# Per target it prints executions, coverage and findings. Inputs that crash,
# hang, leak or run out of memory are copied to fuzz/crashes/<target>/ (to
# be kept as regression inputs once mended). New corpus entries are merged
# back into fuzz/corpus/<target>/ only while that folder stays small.
# Every run is appended to BUILD_DIR/fuzz-history.tsv, whose totals per
# target are printed at the end. Exit status 1 when anything was found.
set -euo pipefail
HERE=$(cd "$(dirname "$(readlink -f "$0")")" && pwd)
ROOT=$(dirname "$HERE")
BUILD=${1:?usage: run_fuzz.sh BUILD_DIR [SECONDS] [TARGET...]}
mkdir -p "$BUILD"
BUILD=$(cd "$BUILD" && pwd)
EACH=${2:-60}
shift $(($# < 2 ? $# : 2))
ALL="wave_file speech_config containers shared_queue driver_pass"
TARGETS=${*:-$ALL}
# The committed corpus of a target may grow to this many files and bytes.
CORPUS_MAX_FILES=300
CORPUS_MAX_KB=256

say() { printf '==> %s\n' "$*"; }

case "$EACH" in
  ''|*[!0-9]*) echo "run_fuzz.sh: SECONDS must be a number, not '$EACH'" >&2; exit 2 ;;
esac

SAN="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
mkdir -p "$BUILD"
say "configuring the fuzz build in $BUILD"
cmake -S "$ROOT" -B "$BUILD" \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLO_CONFIG=fuzz \
  -DQUILLO_FUZZ=ON -DQUILLO_SUBDIRS=fuzz -DQUILLO_BUILD_BENCH=OFF \
  "-DCMAKE_C_FLAGS=$SAN" "-DCMAKE_CXX_FLAGS=$SAN" \
  "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined" >"$BUILD/.cmake.log" 2>&1 \
  || { cat "$BUILD/.cmake.log"; exit 2; }
build_targets=""
for t in $TARGETS; do
  [ -f "$HERE/$t.cpp" ] || { echo "run_fuzz.sh: no target '$t' (targets: $ALL)" >&2; exit 2; }
  build_targets="$build_targets --target fuzz_$t"
done
say "building:$build_targets"
# shellcheck disable=SC2086
cmake --build "$BUILD" -j 2 $build_targets >"$BUILD/.build.log" 2>&1 \
  || { grep -v '^\[ *[0-9]*%\]' "$BUILD/.build.log" | tail -n 60; exit 2; }

# Longest input per target: enough for a few runs of a WAV file, a
# configuration of some dozens of entries, a few hundred operations.
max_len() {
  case "$1" in
    speech_config) echo 32768 ;;
    wave_file) echo 8192 ;;
    *) echo 4096 ;;
  esac
}

# One line "name=value" per final statistic of a libFuzzer log.
stat_of() { sed -n "s/^stat::$2: *//p" "$1" | tail -n 1; }

# Merges the working corpus into a copy of the committed one and takes the
# copy back only while it stays small.
merge_back() {
  local exe=$1 committed=$2 work=$3 merged
  merged="$work/merged"
  rm -rf "$merged"; mkdir -p "$merged" "$committed"
  cp -p "$committed"/* "$merged"/ 2>/dev/null || true
  "$exe" -merge=1 -close_fd_mask=3 "$merged" "$work/corpus" >"$work/merge.log" 2>&1 || return 0
  local files kb
  files=$(find "$merged" -type f | wc -l)
  kb=$(( ($(find "$merged" -type f -printf "%s\n" | awk "{ s += \$1 } END { print s + 0 }") + 1023) / 1024 ))
  if [ "$files" -le $CORPUS_MAX_FILES ] && [ "$kb" -le $CORPUS_MAX_KB ]; then
    cp -np "$merged"/* "$committed"/ 2>/dev/null || true
    echo "merged ($files files, ${kb} KB)"
  else
    echo "not merged ($files files, ${kb} KB would be too large)"
  fi
}

# libFuzzer reports a "slow unit" from the wall time of one execution, so a
# process frozen by the machine (an I/O stall, a heavy build beside it) yields
# one even for a quick input; a real hang is stopped by -timeout instead.
# True when the unit is a slow-unit report that replays ten times in under a
# second.
stalled_not_slow() {
  local exe=$1 unit=$2
  case "$(basename "$unit")" in slow-unit-*) ;; *) return 1 ;; esac
  timeout 1 "$exe" -runs=10 "$unit" >/dev/null 2>&1
}

HISTORY="$BUILD/fuzz-history.tsv"
[ -f "$HISTORY" ] || printf 'date\ttarget\tseconds\texecutions\tcov\tft\tfindings\n' >"$HISTORY"
found_any=0
summary=""
for t in $TARGETS; do
  exe="$BUILD/bin/fuzz_$t"
  work="$BUILD/work/$t"
  crashes="$HERE/crashes/$t"
  mkdir -p "$work/corpus" "$work/artifacts"
  rm -f "$work/artifacts"/*
  # Scratch files of the targets; the fuzzer's child processes may end
  # without removing theirs.
  rm -rf "$work/tmp"; mkdir -p "$work/tmp"
  export TMPDIR="$work/tmp"
  cp -np "$HERE/corpus/$t"/* "$work/corpus"/ 2>/dev/null || true
  dict=()
  [ -f "$HERE/$t.dict" ] && dict=("-dict=$HERE/$t.dict")
  say "fuzzing $t for ${EACH}s"
  start=$(date +%s)
  set +e
  (cd "$work" && UBSAN_OPTIONS=print_stacktrace=1 timeout -k 10 $((EACH + 300)) "$exe" \
    -max_total_time="$EACH" -timeout=10 -rss_limit_mb=2048 -max_len="$(max_len "$t")" \
    -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$work/artifacts/" "${dict[@]}" \
    "$work/corpus") >"$work/fuzz.log" 2>&1
  rc=$?
  set -e
  took=$(( $(date +%s) - start ))
  execs=$(stat_of "$work/fuzz.log" number_of_executed_units)
  rate=$(stat_of "$work/fuzz.log" average_exec_per_sec)
  rss=$(stat_of "$work/fuzz.log" peak_rss_mb)
  last=$(grep -E '^#[0-9]+' "$work/fuzz.log" | tail -n 1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  corp=$(sed -n 's/.* corp: \([^ ]*\).*/\1/p' <<<"$last")
  findings=0
  for a in "$work/artifacts"/*; do
    [ -f "$a" ] || continue
    if stalled_not_slow "$exe" "$a"; then
      echo "    $(basename "$a"): reported slow, but replays well within the timeout:" \
        "the machine stalled, not the target; not kept"
      continue
    fi
    mkdir -p "$crashes"
    cp "$a" "$crashes/"
    findings=$((findings + 1))
  done
  if [ "$rc" -ne 0 ] && [ "$findings" -eq 0 ]; then
    findings=1
    echo "    fuzzer ended with status $rc and no artifact; see $work/fuzz.log"
  fi
  printf '    executions %s (%s/s) in %ss, cov %s, ft %s, corpus %s, peak RSS %s MB, findings %s\n' \
    "${execs:-?}" "${rate:-?}" "$took" "${cov:-?}" "${ft:-?}" "${corp:-?}" "${rss:-?}" "$findings"
  if [ "$findings" -gt 0 ]; then
    found_any=1
    echo "    finding(s) copied to $crashes/; the report:"
    grep -E -A 30 '^==[0-9]+==ERROR|runtime error|fuzz check failed|ERROR: libFuzzer' "$work/fuzz.log" \
      | head -n 40 | sed 's/^/      /' || true
  else
    echo "    corpus: $(merge_back "$exe" "$HERE/corpus/$t" "$work")"
  fi
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$(date -u +%FT%TZ)" "$t" "$took" "${execs:-0}" "${cov:-0}" \
    "${ft:-0}" "$findings" >>"$HISTORY"
  summary="$summary$(printf '%-14s %8ss %12s execs  cov %-6s findings %s' "$t" "$took" "${execs:-?}" "${cov:-?}" "$findings")\n"
done

say "this run"
printf "$summary"
say "all runs in $HISTORY"
awk -F'\t' 'NR > 1 { s[$2] += $3; e[$2] += $4; f[$2] += $7 }
  END { for (t in s) printf "%-14s %8d s %14d execs  findings %d\n", t, s[t], e[t], f[t] }' "$HISTORY" | sort
exit $found_any
