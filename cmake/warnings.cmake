# Our own code builds warning-free; third-party headers are included as system headers.
# In sanitizer builds GCC's flow analysis of the instrumented code reports std::optional and
# shared_ptr members as maybe uninitialized where they are not; the native build keeps the check.
function(pavlet_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  if((PAVLET_SANITIZE OR PAVLET_TSAN) AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
  endif()
endfunction()
