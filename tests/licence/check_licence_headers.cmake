# Every source file of the tree names its licence in its first lines:
# "SPDX-License-Identifier: Apache-2.0" (in the comment syntax of the file).
#   cmake -DROOT=<source dir> -P check_licence_headers.cmake
set(tag "SPDX-License-Identifier: Apache-2.0")
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${ROOT}
     ${ROOT}/*.cpp ${ROOT}/*.h ${ROOT}/*.hpp ${ROOT}/*.h.in ${ROOT}/*.js ${ROOT}/*.css ${ROOT}/*.html
     ${ROOT}/*.cmake ${ROOT}/*.cmake.in ${ROOT}/*.pc.in ${ROOT}/*.map ${ROOT}/*.sh ${ROOT}/*.supp
     ${ROOT}/CMakeLists.txt)
list(APPEND files run .ci/run)
set(missing "")
foreach(f ${files})
  if(f MATCHES "^(build|\\.git|\\.cache)/" OR f MATCHES "/corpus/" OR f MATCHES "(^|/)node_modules/")
    continue()
  endif()
  if(NOT EXISTS ${ROOT}/${f})
    continue()
  endif()
  file(READ ${ROOT}/${f} head LIMIT 400)
  string(FIND "${head}" "${tag}" at)
  if(at EQUAL -1)
    list(APPEND missing ${f})
  endif()
endforeach()
if(missing)
  list(JOIN missing "\n  " text)
  message(FATAL_ERROR "files without \"${tag}\" in their first lines:\n  ${text}")
endif()
list(LENGTH files n)
message(STATUS "licence headers: ${n} files name their licence")
