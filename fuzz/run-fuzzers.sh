#!/usr/bin/env bash
# Builds every libFuzzer target with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs each for its share of a fixed time.
# Exits non-zero when a target finds a crash (the input is kept under
# BUILD_DIR/fuzz/artifacts).
#
# Usage: fuzz/run-fuzzers.sh BUILD_DIR [SECONDS]
#   SECONDS for all targets together, default 60 (or $FUZZ_SECONDS), split
#   as the table below says.
# Installs clang and its libFuzzer runtime when they are missing (Debian; needs
# root or sudo).
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?usage: fuzz/run-fuzzers.sh BUILD_DIR [SECONDS]}
seconds=${2:-${FUZZ_SECONDS:-60}}
mkdir -p "$build"
build=$(cd "$build" && pwd)

# Whether clang++ can link a fuzz target with the sanitizers we use.
have_libfuzzer() {
  command -v clang++ >/dev/null 2>&1 || return 1
  local probe rc=0
  probe=$(mktemp -d)
  printf '%s\n' '#include <cstddef>' '#include <cstdint>' \
    'extern "C" int LLVMFuzzerTestOneInput(const uint8_t *, size_t) { return 0; }' >"$probe/probe.cpp"
  clang++ -fsanitize=fuzzer,address,undefined "$probe/probe.cpp" -o "$probe/probe" >/dev/null 2>&1 || rc=$?
  rm -rf "$probe"
  return "$rc"
}

if ! have_libfuzzer; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  echo "Installing clang and its libFuzzer runtime"
  $sudo apt-get update -qq
  command -v clang++ >/dev/null 2>&1 || $sudo apt-get install -y -qq --no-install-recommends clang
  major=$(clang++ --version | sed -n 's/.*clang version \([0-9][0-9]*\).*/\1/p' | head -n 1)
  $sudo apt-get install -y -qq --no-install-recommends "libclang-rt-$major-dev" \
    || $sudo apt-get install -y -qq --no-install-recommends libclang-rt-dev
  have_libfuzzer || { echo "clang++ cannot build libFuzzer targets" >&2; exit 1; }
fi

generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
cmake -S "$src" -B "$build" "${generator[@]}" -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMOUNT_FUZZ=ON -DMOUNT_SANITIZE=ON \
  -DBUILD_TESTING=OFF -DMOUNT_BENCH=OFF >/dev/null
cmake --build "$build" --target fuzz_all -j "$(nproc)"

# Per target: its share of the time (percent) and the longest input. The
# values parser gets inputs past the 4 MiB cap of a values file; the load's
# inputs are a key of ten values, a journal and two more values files.
declare -A share=([values_reg]=50 [mount_load]=50)
declare -A max_len=([values_reg]=4259840 [mount_load]=8192)

# A small quarantine and short allocation stacks: the default 256 MB
# quarantine made most of a run's memory and none of its findings.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:quarantine_size_mb=16:malloc_context_size=5
export LSAN_OPTIONS="suppressions=$src/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The targets make their own private homes; these keep anything else off
# the real one.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export HOME="$scratch" XDG_CONFIG_HOME="$scratch/config" QT_QPA_PLATFORM=offscreen

status=0
found=0
mkdir -p "$build/fuzz/artifacts"
for exe in "$build"/fuzz/fuzz_*; do
  [ -f "$exe" ] && [ -x "$exe" ] || continue
  found=$((found + 1))
  name=$(basename "$exe")
  short=${name#fuzz_}
  time=$((seconds * ${share[$short]:-50} / 100))
  [ "$time" -ge 1 ] || time=1
  corpus="$build/fuzz/corpus-run/$short"
  mkdir -p "$corpus"
  args=(-max_total_time="$time" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
    -max_len="${max_len[$short]:-4096}" -artifact_prefix="$build/fuzz/artifacts/$short-")
  [ -f "$src/fuzz/$short.dict" ] && args+=(-dict="$src/fuzz/$short.dict")
  dirs=("$corpus")
  [ -d "$src/fuzz/corpus/$short" ] && dirs+=("$src/fuzz/corpus/$short")
  log="$build/fuzz/$short.log"
  echo "== $name, ${time}s (log: $log)"
  if "$exe" "${args[@]}" "${dirs[@]}" >"$log" 2>&1; then
    grep -E '^#[0-9]+[[:space:]]+DONE|^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)|fuzzer: ' "$log" || true
  else
    tail -n 60 "$log"
    echo "$name FAILED; inputs kept in $build/fuzz/artifacts" >&2
    status=1
    continue
  fi
  # The corpus inputs that pad a values file to the cap run at every start: a run
  # that read none at or past it no longer tests the cap.
  if [ "$short" = values_reg ] \
    && ! grep -Eq 'fuzzer: [1-9][0-9]* inputs at the size cap or a byte under, [1-9][0-9]* past it' "$log"; then
    echo "$name read no values file at and past the size cap" >&2
    status=1
  fi
done

if [ "$found" -eq 0 ]; then
  echo "no fuzz targets were built" >&2
  exit 1
fi
exit "$status"
