#!/bin/bash -eu
# Builds every libFuzzer target under fuzz/ the way a fuzzing builder expects
# (ClusterFuzzLite, OSS-Fuzz): with its compilers and flags ($CC, $CXX,
# $CFLAGS, $CXXFLAGS), linked with its engine ($LIB_FUZZING_ENGINE), built in
# $WORK, and each target put in $OUT with its seed corpus as
# <target>_seed_corpus.zip. Run from the repository's root (the image's
# WORKDIR); outside a container too, with those variables set
# (scripts/fuzz-campaign-build does).
: "${CC:?}" "${CXX:?}" "${OUT:?}" "${SRC:?}" "${WORK:?}" "${LIB_FUZZING_ENGINE:?}"
root=$PWD
[ -f "$root/fuzz/CMakeLists.txt" ] || root=$(cd "$(dirname "$0")/.." && pwd)

# The builder's flags are the whole story: no sanitizer of our own
# (ZETRO_SANITIZER=engine), no warnings as errors under flags we do not pick,
# and nothing but the fuzz targets and what they link.
cmake -S "$root" -B "$WORK/zetro" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" \
  -DCMAKE_C_FLAGS="${CFLAGS:-}" -DCMAKE_CXX_FLAGS="${CXXFLAGS:-}" \
  -DCMAKE_C_FLAGS_RELEASE= -DCMAKE_CXX_FLAGS_RELEASE= \
  -DZETRO_SANITIZER=engine -DZETRO_FUZZING_ENGINE="$LIB_FUZZING_ENGINE" \
  -DZETRO_WERROR=OFF -DZETRO_BUILD_BENCH=OFF
targets=()
for source in "$root"/fuzz/fuzz_*.cpp; do
  targets+=("$(basename "$source" .cpp)")
done
cmake --build "$WORK/zetro" -j "$(nproc)" --target "${targets[@]}"

for target in "${targets[@]}"; do
  cp "$WORK/zetro/fuzz/$target" "$OUT/"
  rm -f "$OUT/${target}_seed_corpus.zip"
  zip -q -X -j "$OUT/${target}_seed_corpus.zip" "$root/fuzz/corpus/$target"/*
done
