# Warnings are errors in every build: a new warning stops the build where it was written.
option(OSTREVIA_WERROR "Treat compiler warnings as errors" ON)

function(ostrevia_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow)
  if(OSTREVIA_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
