#!/usr/bin/env bash
# Installs what is missing, builds the page and the native code (normal and
# sanitizer builds) and runs every test. Exits non-zero when any test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
# Compiler cache hits across clones in other folders.
export CCACHE_BASEDIR="$(pwd)"

bash scripts/setup-deps.sh
bash scripts/build-ui.sh

jobs=$(nproc)
for preset in debug asan; do
  echo "=== ${preset}: configure and build"
  cmake --preset "$preset" -DOI_BUILD_BENCH=OFF >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
done
if [ -f ui/package.json ] && grep -q '"test"' ui/package.json; then
  echo "=== page: tests"
  (cd ui && npm test --silent)
fi
for preset in debug asan; do
  echo "=== ${preset}: tests"
  ctest --preset "$preset" -j "$jobs" --timeout 300
done
