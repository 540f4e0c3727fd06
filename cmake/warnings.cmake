# Our own code builds warning-free; third-party headers are included as system headers.
# Warnings are errors only where the project's own checks want them (PAVLET_WERROR, which
# `make test` and CI turn on): a user's build with a newer compiler that warns about something
# new still builds, and prints the warning.
# In sanitizer builds GCC's flow analysis of the instrumented code reports std::optional and
# shared_ptr members as maybe uninitialized where they are not; the native build keeps the check.
# GCC also inlines Asio's coroutine frame allocation (aligned_alloc in its recycling allocator)
# into the frame's operator delete, which hands the block back to that same allocator, and takes
# the pair for a mismatch: in sanitizer builds often, in optimised ones wherever its inlining
# happens to pair them (a coroutine of the office runtime's), so the check is off for GCC.
option(PAVLET_WERROR "Treat compiler warnings as errors (the test stages and CI)" OFF)
function(pavlet_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(PAVLET_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-mismatched-new-delete)
    if(PAVLET_SANITIZE OR PAVLET_TSAN)
      target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
    endif()
  endif()
endfunction()
