#!/usr/bin/env bash
# Sets everything up, builds, and runs every test through CTest.
#   scripts/test.sh                       all tests, in build/
#   QX_SANITIZE=thread scripts/test.sh    a sanitizer build, in build-thread/
#   QX_TEST_LABELS='executor|publisher'   only these areas (a CTest label regex)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

sanitize=${QX_SANITIZE:-}
build_dir=${QX_BUILD_DIR:-build${sanitize:+-${sanitize//,/-}}}
build_type=${QX_BUILD_TYPE:-RelWithDebInfo}

# Benchmarks measure the plain build; a sanitizer build is for the tests alone.
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" -DQX_SANITIZE="$sanitize" \
  -DQX_BUILD_BENCHMARKS="$([ -n "$sanitize" ] && echo OFF || echo ON)" >/dev/null
cmake --build "$build_dir"

label_args=()
[ -n "${QX_TEST_LABELS:-}" ] && label_args=(-L "$QX_TEST_LABELS")
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)" --timeout 300 "${label_args[@]}"
