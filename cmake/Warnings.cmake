# Warnings are errors on our own code only; third-party headers come in as system includes.
function(kolvia_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wnon-virtual-dtor
    -Wno-pedantic)
  # clang (the fuzz build) flags libstdc++ 12's own use of get_temporary_buffer in std::stable_sort as
  # deprecated in C++23, inside the system header; nothing of ours to change.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${target} PRIVATE -Wno-deprecated-declarations)
  endif()
  # GCC 12 at -O1 (the ThreadSanitizer build) inlines libstdc++'s string concatenation far enough to "see" a
  # memcpy past a short string's inline buffer that the code never makes; the warning stays, as a warning.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-error=array-bounds)
  endif()
endfunction()
