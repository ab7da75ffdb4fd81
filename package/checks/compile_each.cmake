# Compiles each of SOURCES with the command COMPILE, stopping at the first
# failure with its diagnostics.
#   cmake -DCOMPILE=<command;args> -DSOURCES=<files> -P compile_each.cmake
foreach(source IN LISTS SOURCES)
  execute_process(COMMAND ${COMPILE} ${source} RESULT_VARIABLE result ERROR_VARIABLE errors)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${source} does not compile:\n${errors}")
  endif()
endforeach()
list(LENGTH SOURCES count)
message(STATUS "${count} sources compile")
