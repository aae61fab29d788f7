# SPDX-License-Identifier: Apache-2.0
# Writes the dashboard's files into one C++ header as character arrays, so that the
# gateway serves them from its own binary (no files to install, nothing to fetch).
#   cmake -DOUTPUT=dashboard_assets.h -DFILES="kName=path;..." -P embed.cmake
# Each array ends with a NUL byte that is not part of the file.
set(text "// Generated from tools/gateway/dashboard/ by embed.cmake; do not edit.\n")
string(APPEND text "#pragma once\n\nnamespace Velmora::gateway::dashboard_assets {\n")
foreach(entry ${FILES})
  string(REGEX MATCH "^([A-Za-z0-9_]+)=(.+)$" matched "${entry}")
  if(NOT matched)
    message(FATAL_ERROR "embed.cmake: not NAME=PATH: ${entry}")
  endif()
  set(name "${CMAKE_MATCH_1}")
  file(READ "${CMAKE_MATCH_2}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  # Line breaks every 16 bytes keep the header readable for a compiler's messages.
  string(REPEAT "'[^']+'," 16 sixteen)
  string(REGEX REPLACE "(${sixteen})" "\\1\n" bytes "${bytes}")
  string(APPEND text "inline constexpr char ${name}[] = {\n${bytes}'\\0'};\n")
endforeach()
string(APPEND text "}  // namespace Velmora::gateway::dashboard_assets\n")
file(WRITE "${OUTPUT}.tmp" "${text}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
