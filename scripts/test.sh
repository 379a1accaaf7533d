#!/usr/bin/env bash
# Builds everything with warnings as errors and runs the whole test suite, then again under
# the sanitizers, and runs every fuzzer briefly and on its seeds.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
echo "test: configuring and building (preset dev)"
cmake --preset dev >/dev/null
cmake --build --preset dev
echo "test: running the tests"
ctest --preset dev

# The whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer. Tests labelled
# "unsanitized" check the browsers and the installed package, not our memory, and an
# instrumented library cannot be linked by an uninstrumented consumer: they run above only.
echo "test: configuring and building (preset asan)"
cmake --preset asan >/dev/null
cmake --build --preset asan
echo "test: running the tests under ASan+UBSan"
ctest --preset asan --label-exclude unsanitized

# Threads meet in the server: its suite, the end-to-end, fault and load tests under TSan.
echo "test: configuring and building (preset tsan)"
cmake --preset tsan >/dev/null
cmake --build --preset tsan --target server_tests end_to_end_tests hardening_tests
echo "test: running the server, end-to-end, fault and load tests under TSan"
ctest --preset tsan -R '^(UnixSocketServerTest|FrameBufferTest|EndToEndTest|LoadTest|FaultTest|ServerFaultTest)\.'

echo "test: fuzzing each target briefly, then its seeds as a regression set"
scripts/fuzz.sh 15
