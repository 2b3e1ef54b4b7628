# Warnings are errors on our own code only; third-party headers come in as system includes.
function(kolvia_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wnon-virtual-dtor
    -Wno-pedantic)
  # clang (the fuzz build) flags libstdc++ 12's own use of get_temporary_buffer in std::stable_sort as
  # deprecated in C++23, inside the system header; nothing of ours to change.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${target} PRIVATE -Wno-deprecated-declarations)
  endif()
endfunction()
