# Warning set shared by every target of the project (and by the kernel
# image's objects, which package/ compiles by its own commands).
set(ZETRO_WARNING_FLAGS -Wall -Wextra -Wshadow
  -Wnon-virtual-dtor -Wformat -Wformat-security -Wimplicit-fallthrough)
function(zetro_warnings target)
  target_compile_options(${target} PRIVATE ${ZETRO_WARNING_FLAGS}
    # GCC's optimised builds flag std::optional reads it cannot follow.
    $<$<AND:$<CXX_COMPILER_ID:GNU>,$<CONFIG:Release>>:-Wno-maybe-uninitialized>)
  if(ZETRO_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
