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
ZETRO_TEST_ON_IMAGE=$image exec "$@"
