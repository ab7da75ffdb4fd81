# Warning set shared by every target of the project.
function(zetro_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow
    -Wnon-virtual-dtor -Wformat -Wformat-security -Wimplicit-fallthrough)
  if(ZETRO_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
