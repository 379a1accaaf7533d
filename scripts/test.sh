#!/usr/bin/env bash
# Builds everything with warnings as errors and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
echo "test: configuring and building (preset dev)"
cmake --preset dev >/dev/null
cmake --build --preset dev
echo "test: running the tests"
ctest --preset dev
