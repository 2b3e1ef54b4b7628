# Warnings are errors on our own code only; third-party headers come in as system includes.
function(kolvia_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wnon-virtual-dtor
    -Wno-pedantic)
endfunction()
