#!/usr/bin/env bash
# Runs a test program with the Windows image of the driver loaded in place of
# the native build (BenchTest::LoadDriver reads ZETRO_TEST_ON_IMAGE). Without
# the image the test is skipped (exit 77), or fails when ZETRO_REQUIRE_IMAGE
# is set.
set -euo pipefail
image=$1
shift
if [ ! -f "$image" ]; then
  echo "no driver image at $image (cmake --workflow --preset windows builds it)"
  [ -n "${ZETRO_REQUIRE_IMAGE:-}" ] && exit 1
  exit 77
fi
# A stale image fails tests for differences of the sources, not of the build.
sources=$(cd "$(dirname "$0")/../.." && pwd)
newer=$(find "$sources"/driver "$sources"/platform -newer "$image" -type f 2>/dev/null | head -1)
if [ -n "$newer" ]; then
  echo "warning: $image is older than $newer: cmake --workflow --preset windows rebuilds it"
fi
ZETRO_TEST_ON_IMAGE=$image exec "$@"
