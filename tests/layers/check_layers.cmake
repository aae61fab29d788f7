# SPDX-License-Identifier: Apache-2.0
# The layers of the Windows rim include and link one way: a layer's sources
# include headers of its own layer or those below it, and its CMakeLists.txt
# links libraries of those below it only. Names every file that reaches up.
#
#   cmake -DROOT=<source tree> -P check_layers.cmake
cmake_minimum_required(VERSION 3.25)
#
# Bottom to top: folder = library. The core sits under the whole rim.
set(VRL_LAYERS
  "core=vrl"
  "shim=vrl_shim"
  "winrt/base=vrl_winrt_base"
  "platform/windows=vrl_winplatform"
  "proxies/windows=vrl_proxies"
  "winrt/component=vrl_component")

if(NOT DEFINED ROOT)
  message(FATAL_ERROR "check_layers: pass -DROOT=<source tree>")
endif()

set(folders "")
set(libraries "")
foreach(layer ${VRL_LAYERS})
  string(REPLACE "=" ";" pair "${layer}")
  list(GET pair 0 folder)
  list(GET pair 1 library)
  list(APPEND folders ${folder})
  list(APPEND libraries ${library})
endforeach()
list(LENGTH folders count)
math(EXPR last "${count} - 1")

set(faults "")
foreach(i RANGE ${last})
  list(GET folders ${i} folder)
  if(NOT IS_DIRECTORY ${ROOT}/${folder})
    list(APPEND faults "${folder}/ is missing")
    continue()
  endif()
  set(above_folders "")
  set(above_libraries "")
  if(i LESS last)
    math(EXPR next "${i} + 1")
    foreach(j RANGE ${next} ${last})
      list(GET folders ${j} f)
      list(GET libraries ${j} l)
      list(APPEND above_folders ${f})
      list(APPEND above_libraries ${l})
    endforeach()
  endif()

  # Includes: a path of a layer above, or a relative path out of the folder.
  file(GLOB_RECURSE sources RELATIVE ${ROOT} ${ROOT}/${folder}/*.h ${ROOT}/${folder}/*.hpp
       ${ROOT}/${folder}/*.cpp ${ROOT}/${folder}/*.cc)
  foreach(source ${sources})
    file(STRINGS ${ROOT}/${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]*).*" "\\1" path "${line}")
      if(path MATCHES "^\\.\\./")
        list(APPEND faults "${source} includes ${path}, a path out of ${folder}/")
        continue()
      endif()
      foreach(up ${above_folders})
        if(path MATCHES "^${up}/")
          list(APPEND faults "${source} includes ${path}: ${up}/ is a layer above ${folder}/")
        endif()
      endforeach()
    endforeach()
  endforeach()

  # Links: a library of a layer above in any target_link_libraries of the folder.
  file(GLOB_RECURSE lists RELATIVE ${ROOT} ${ROOT}/${folder}/CMakeLists.txt
       ${ROOT}/${folder}/*.cmake)
  foreach(cmake_list ${lists})
    file(READ ${ROOT}/${cmake_list} text)
    string(REGEX MATCHALL "target_link_libraries[ \t]*\\([^)]*\\)" calls "${text}")
    foreach(call IN LISTS calls)
      string(REGEX REPLACE "[ \t\r\n()]+" ";" words "${call}")
      foreach(up ${above_libraries})
        if(up IN_LIST words)
          list(APPEND faults "${cmake_list} links ${up}, the library of a layer above ${folder}/")
        endif()
      endforeach()
    endforeach()
  endforeach()
endforeach()

if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "The Windows rim's layers reach up:\n  ${text}\n"
                      "Bottom to top: ${folders}")
endif()
message(STATUS "The Windows rim's layers include and link one way: ${folders}")
