#!/usr/bin/env bash
# Sets everything up on a Debian machine and runs every test.
#   scripts/test.sh          build and run the unit and end-to-end tests
#   scripts/test.sh --all    also build and run them with clang, rebuild and
#                            rerun them under AddressSanitizer and
#                            UndefinedBehaviorSanitizer, and cross-build the
#                            Windows core and run its unit tests under Wine,
#                            and run the fuzzers for a fixed number of
#                            executions, and build the wheels and install
#                            and run them as a user would (what CI runs)
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$ROOT"

# run_fuzzer <harness> <seed corpus> <runs>: a fixed number of executions;
# on a fault, the end of its log and where the crashing input is.
run_fuzzer() {
  local work
  work=$(mktemp -d)
  if ! "./build-fuzz/fuzz/$1" -runs="$3" -print_final_stats=1 "$work" "$2" >"$work.log" 2>&1; then
    tail -60 "$work.log"
    echo "fuzzing $1 found a fault (the crashing input is in $PWD)" >&2
    exit 1
  fi
  grep -E '^(Done|stat::number_of_executed_units)' "$work.log"
  rm -rf "$work" "$work.log"
}

need_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
# No layer reaches back into the one above it (docs/architecture.md).
/usr/bin/python3 scripts/check_layers.py
need_packages clang-format clang-tidy && scripts/check_style.sh
build default
ctest --preset default

if [ "${1:-}" = "--all" ]; then
  build clang
  ctest --preset clang

  # The end-to-end tests once more under CPython's debug interpreter in
  # development mode, which checks at run time what the release interpreter
  # lets pass (an object touched without the interpreter lock, a reference
  # dropped twice, an exception left set). The same abi3 module file loads
  # there. PYTHONDEVMODE carries -X dev into pytest's workers and into every
  # scenario, which runs under sys.executable: the debug interpreter too.
  need_packages "${DEBUG_PYTHON_PACKAGES[@]}"
  PYTHONDEVMODE=1 VTSCN_BUILD_DIR="$ROOT/build" /usr/bin/python3.11-dbg -X dev -m pytest -q -p no:cacheprovider \
    -n "$(nproc)" -m "not timing" tests/python

  need_packages "${WINDOWS_PACKAGES[@]}"
  build windows
  # The Windows module cannot be loaded here: its own tables must show that
  # it needs from Python only python3.dll's names as of 3.8, nothing of
  # mingw's runtime, and that it exports its entry points.
  "$PYTHON" scripts/check_pyd_imports.py build-windows/vtscn.pyd
  # The distributions as a user meets them: the wheels' tags, RECORDs and
  # contents, the Windows wheel's .pyd imports, and the Linux wheels in a
  # plain venv running the quick start and the leg-fault example.
  scripts/wheels.sh
  "$PYTHON" scripts/check_wheels.py dist
  # A throw-away, headless Wine prefix; no Mono or Gecko installers.
  WINEPREFIX=$(mktemp -d) WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY= \
    ctest --preset windows --verbose
  need_packages "${FUZZ_PACKAGES[@]}"
  build fuzz
  # The group under random operations and a library answering garbage.
  run_fuzzer fuzz_group fuzz/corpus "${FUZZ_RUNS:-200000}"
  # The version-note scanner on arbitrary note segments; it is fast.
  run_fuzzer fuzz_version_note fuzz/corpus_version_note "${FUZZ_RUNS:-200000}"

  # The threads that share the group (callers, the stream's thread, status
  # readers, init) under ThreadSanitizer: its runtime is preloaded into the
  # uninstrumented interpreter as the other sanitizers' are.
  build thread
  TSAN_OPTIONS=halt_on_error=1 ./build-thread/vtscn_unit --gtest_brief=1 \
    --gtest_filter='StatusBoard*:StreamCore*:CheckFrame*'
  LD_PRELOAD="$(g++ -print-file-name=libtsan.so) $(g++ -print-file-name=libstdc++.so)" TSAN_OPTIONS=halt_on_error=1 \
    VTSCN_BUILD_DIR="$ROOT/build-thread" "$PYTHON" -m pytest -q -p no:cacheprovider -n "$(nproc)" -m "not timing" \
    tests/python/test_stream.py tests/python/test_stream_ends.py tests/python/test_stream_stall.py \
    tests/python/test_init.py tests/python/test_concurrency.py tests/python/test_platform_faults.py \
    tests/python/test_ends_of_motion.py tests/python/test_close.py

  build sanitize
  # The interpreter is not built with the sanitizers: their runtime (and the
  # C++ runtime, so that exceptions are seen by it) is preloaded. Python's own
  # allocations at exit are not ours to report, so leak checking stays off.
  export LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
  export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  ctest --preset sanitize
fi
