#!/usr/bin/env bash
# Builds everything with warnings as errors and runs the whole test suite, then again under
# the sanitizers, and runs every fuzzer briefly and on its seeds. Then cross-builds everything
# for macOS, and builds the library and host against the current Asio as well.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
# The CI workflows: actionlint, and the macOS job against the README's commands for a Mac.
echo "test: checking the CI workflows"
node tests/workflow/check-workflows.mjs
node --test tests/workflow/*.test.mjs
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
cmake --build --preset tsan --target server_tests end_to_end_tests hardening_tests c_api_tests
echo "test: running the server, end-to-end, fault and load tests and the C interface's under TSan"
ctest --preset tsan -R '^(UnixSocketServerTest|FrameBufferTest|EndToEndTest|LoadTest|FaultTest|ServerFaultTest)\.|^(BothForms/)?CApi[A-Za-z]*Test\.'

# The host as it ships: fully static on Linux, in the optimised build that the benchmarks use.
echo "test: configuring and building (preset release: the host fully static)"
cmake --preset release >/dev/null
cmake --build --preset release --target host_tests end_to_end_tests
echo "test: running the host and end-to-end tests against the fully static host"
ctest --preset release -R '^(HostTest|EndToEndTest)\.'

echo "test: fuzzing each target briefly, then its seeds as a regression set"
scripts/fuzz.sh 15

# Every source compiles and links for macOS (arm64 and x86_64, tests included; nothing runs).
echo "test: cross-building for macOS"
cross_status=0
scripts/cross-macos.sh || cross_status=$?
if ((cross_status == 77)); then
  echo "test: the macOS cross-build was SKIPPED: Zig could not be installed (see above)"
elif ((cross_status != 0)); then
  exit "$cross_status"
fi

# Debian ships Asio 1.22; Homebrew and newer distributions ship current releases, which spell
# some names differently. CI has a copy of 1.38.2 beside the checkout (read-only).
asio_current="../shared/third_party/asio-1.38.2/include"
if [[ -f "$asio_current/asio.hpp" ]]; then
  echo "test: building the library and host against Asio 1.38.2"
  cmake -S . -B build/asio-1.38 -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTO_WARNINGS_AS_ERRORS=ON \
        -DKESTO_BUILD_TESTS=OFF -DKESTO_BUILD_EXAMPLES=OFF -DKESTO_INSTALL=OFF \
        -DAsio_INCLUDE_DIR="$(cd "$asio_current" && pwd)" >/dev/null
  grep -q '^Asio_INCLUDE_DIR:PATH=.*asio-1\.38\.2/include$' build/asio-1.38/CMakeCache.txt
  cmake --build build/asio-1.38 --target KestoIPC KestoHost
elif [[ -n "${CI:-}" ]]; then
  echo "test: $asio_current is missing" >&2
  exit 1
else
  echo "test: $asio_current not found: the build against Asio 1.38.2 is left out"
fi
