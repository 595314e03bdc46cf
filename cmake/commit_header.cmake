# Writes the git commit the source tree is at into a header (cmake -DSOURCE_DIR=... -DOUTPUT=...
# -P commit_header.cmake), rewriting it only when the commit changed, so that only what
# includes it rebuilds after a commit. Outside a git checkout of its own (a source archive,
# even one unpacked inside another repository) the commit is empty.
set(commit "")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse --show-toplevel HEAD
                  OUTPUT_VARIABLE lines RESULT_VARIABLE failed ERROR_QUIET
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT failed)
    string(REPLACE "\n" ";" lines "${lines}")
    list(GET lines 0 top)
    list(GET lines 1 head)
    file(REAL_PATH "${top}" top)
    file(REAL_PATH "${SOURCE_DIR}" source)
    if(top STREQUAL source)
      set(commit "${head}")
    endif()
  endif()
endif()
file(CONFIGURE OUTPUT ${OUTPUT} CONTENT [[#pragma once
// The git commit this build of korrin was made from, written at build time by
// cmake/commit_header.cmake; empty when the source was not a git checkout.

namespace korrin::driver {

inline constexpr const char* kCommit = "@commit@";

}  // namespace korrin::driver
]] @ONLY)
