#!/usr/bin/env bash
# Builds the fuzzers with clang into build-fuzz/ and runs each of them for a while: the
# publisher's, then the Janus connection's.
#   scripts/fuzz.sh            60 seconds each
#   scripts/fuzz.sh 3600       an hour each (any number of seconds)
# New inputs go to build-fuzz/fuzz/corpus (the publisher's) and build-fuzz/fuzz/corpus-janus;
# the committed seeds in fuzz/corpus/ are only read. A failing input is written to
# build-fuzz/fuzz/artifacts/ and ends the run with status 1; replay it with the fuzzer that
# found it: build-fuzz/fuzz/publisher_fuzzer <file> (or janus_connection_fuzzer)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/setup.sh

seconds=${1:-60}
build_dir=${QX_FUZZ_BUILD_DIR:-$root/build-fuzz}

CC=clang CXX=clang++ cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQX_BUILD_FUZZERS=ON -DQX_BUILD_TESTS=OFF -DQX_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build_dir" --target publisher_fuzzer janus_connection_fuzzer

# The client library writes its log ("./media.log") into the working folder.
work="$build_dir/fuzz"
mkdir -p "$work/corpus" "$work/corpus-janus" "$work/artifacts"
cd "$work"
# The loopback keeps the memory of every counted object it destroys, so that a late release
# is caught rather than undefined: the resident size grows with the run (a few KiB per input
# under ASan), only single huge allocations are treated as a failure, and the per-input leak
# check is off (it would scan that ever-growing heap after every input; the counted objects
# are checked by the fuzzer itself and leaks by the ASan test suite).
# The second fuzzer runs also when the first fails; the status is 1 when either did.
status=0
./publisher_fuzzer -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix=artifacts/ \
  -rss_limit_mb=0 -malloc_limit_mb=2048 -detect_leaks=0 corpus "$root/fuzz/corpus/publisher" || status=1
# The connection keeps nothing between inputs: the leak check and the memory limit stay on.
./janus_connection_fuzzer -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix=artifacts/ \
  -max_len=65536 corpus-janus "$root/fuzz/corpus/janus_connection" || status=1
exit "$status"
