#!/usr/bin/env bash
# Builds the fuzz preset and runs the libFuzzer targets.
#
#   run.sh smoke [SECONDS]          each target for SECONDS (default 5) over a
#                                   temporary copy of its seed corpus, then once
#                                   over every input of its regressions directory
#   run.sh long SECONDS [TARGET...] each target (default: all) for SECONDS, adding
#                                   new inputs to build/fuzz/corpus-<target>
#
# Any crash, leak, sanitizer report or broken invariant fails the run.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
bin_dir=build/fuzz/tests/fuzz
all_targets=(fuzz_dns_response fuzz_status_file fuzz_config fuzz_ovhv1_reply fuzz_duration fuzz_notify
  fuzz_epp_message)

mode=${1:-smoke}
seconds=${2:-5}
shift $(($# > 2 ? 2 : $#))
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then targets=("${all_targets[@]}"); fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

# Asio's recycling allocator (thread_info_base) takes its blocks with
# operator new and gives them back with free() when built by clang against
# libstdc++: a mismatch inside the library, not in our code, which ASan would
# report at the end of every loop run.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}alloc_dealloc_mismatch=0"

failed=()
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Runs one libFuzzer command with its output in a log; on failure prints the
# end of the log and records the target.
run() {
  local target=$1 what=$2 log=$3
  shift 3
  if ! "$@" >"$log" 2>&1; then
    echo "FAILED: $target ($what); the end of its output:" >&2
    tail -n 40 "$log" >&2
    failed+=("$target ($what)")
    return 1
  fi
  return 0
}

for t in "${targets[@]}"; do
  bin=$bin_dir/$t
  [ -x "$bin" ] || { echo "no such fuzz target: $t" >&2; exit 2; }
  artifacts=$work/artifacts-$t/
  mkdir -p "$artifacts"
  case $mode in
    smoke)
      corpus=$work/corpus-$t
      cp -r "tests/fuzz/corpus/$t" "$corpus"
      if run "$t" "fuzzing ${seconds}s" "$work/$t.log" "$bin" -max_total_time="$seconds" \
        -timeout=30 -print_final_stats=1 -artifact_prefix="$artifacts" "$corpus"; then
        echo "$t: $(grep -E '^stat::number_of_executed_units' "$work/$t.log" | awk '{print $2}') runs in ${seconds}s, ok"
      fi
      mapfile -t regressions < <(find "tests/fuzz/regressions/$t" -type f ! -name '.*' | sort)
      if [ ${#regressions[@]} -gt 0 ]; then
        run "$t" "regressions" "$work/$t-regressions.log" "$bin" -timeout=30 \
          -artifact_prefix="$artifacts" "${regressions[@]}" &&
          echo "$t: ${#regressions[@]} regression inputs, ok"
      fi
      ;;
    long)
      corpus=build/fuzz/corpus-$t
      mkdir -p "$corpus" "build/fuzz/artifacts-$t"
      log=build/fuzz/$t.log
      echo "$t: fuzzing ${seconds}s, output in $log, new inputs in $corpus"
      run "$t" "fuzzing ${seconds}s" "$log" "$bin" -max_total_time="$seconds" -timeout=30 \
        -print_final_stats=1 -artifact_prefix="build/fuzz/artifacts-$t/" \
        "$corpus" "tests/fuzz/corpus/$t" || true
      grep -E '^#[0-9]+[[:space:]]+DONE|^stat::' "$log" || true
      ;;
    *)
      echo "usage: $0 smoke [SECONDS] | long SECONDS [TARGET...]" >&2
      exit 2
      ;;
  esac
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found faults in: ${failed[*]}" >&2
  exit 1
fi
echo "fuzzing: all targets passed"
