# Sanitizer builds apply to every target, the driver library included, so that
# the driver's own memory accesses are checked on the bench.
if(ZETRO_SANITIZER STREQUAL "asan")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
  add_compile_definitions(ZETRO_SANITIZER_ASAN=1)
elseif(ZETRO_SANITIZER STREQUAL "tsan")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  add_compile_definitions(ZETRO_SANITIZER_TSAN=1)
elseif(ZETRO_SANITIZER STREQUAL "fuzz")
  # Coverage feedback comes from the driver and the fuzz targets only (see
  # ZETRO_FUZZ_COVERAGE): the bench is checked by the sanitizers but not
  # traced, so the fuzzer steers by the driver's branches and runs faster.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  add_compile_definitions(ZETRO_SANITIZER_ASAN=1 ZETRO_SANITIZER_FUZZ=1)
elseif(ZETRO_SANITIZER STREQUAL "engine")
  # A fuzzing builder's build (ClusterFuzzLite, OSS-Fuzz: .clusterfuzzlite/
  # build.sh): its CFLAGS and CXXFLAGS carry the sanitizer and the coverage
  # flags, and the targets link with its engine (ZETRO_FUZZING_ENGINE).
elseif(NOT ZETRO_SANITIZER STREQUAL "none")
  message(FATAL_ERROR "ZETRO_SANITIZER must be none, asan, tsan, fuzz or engine")
endif()
set(ZETRO_FUZZING_ENGINE "-fsanitize=fuzzer" CACHE STRING
  "How the fuzz targets link their engine (a fuzzing builder's LIB_FUZZING_ENGINE)")
if(ZETRO_SANITIZER STREQUAL "fuzz")
  set(ZETRO_FUZZ_COVERAGE -fsanitize=fuzzer-no-link)
else()
  set(ZETRO_FUZZ_COVERAGE)
endif()
