# SPDX-License-Identifier: Apache-2.0
# The layer check itself: on a small tree with one back-arrow of each kind (an
# include, a relative include, a link) and arrows that run down, it must fail and
# name exactly the files that reach up.
#
#   cmake -DCHECK=<check_layers.cmake> -DWORK=<scratch folder> -P check_layers_catches.cmake
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE ${WORK})
file(WRITE ${WORK}/core/client.cpp "#include \"core/client.h\"\n")
file(WRITE ${WORK}/shim/Platform.h "#pragma once\n#include <cstdint>\n")
file(WRITE ${WORK}/winrt/base/strings.cpp "#include \"shim/Platform.h\"\n#include \"core/client.h\"\n")
file(WRITE ${WORK}/winrt/base/back.h "#pragma once\n  #  include \"winrt/component/win_client.h\"\n")
file(WRITE ${WORK}/platform/windows/relative.cpp "#include \"../../proxies/windows/debug_text.h\"\n")
file(WRITE ${WORK}/platform/windows/win_platform.cpp "#include \"winrt/base/strings.h\"\n")
file(WRITE ${WORK}/proxies/windows/CMakeLists.txt
     "add_library(vrl_proxies STATIC a.cpp)\n"
     "target_link_libraries(vrl_proxies PUBLIC vrl_winrt_base\n  vrl_component)\n")
file(WRITE ${WORK}/winrt/component/CMakeLists.txt
     "target_link_libraries(vrl_component PUBLIC vrl_proxies vrl_winplatform vrl_winrt_base)\n")
file(WRITE ${WORK}/winrt/component/win_client.cpp
     "#include \"proxies/windows/media_player_proxy.h\"\n#include \"platform/windows/win_platform.h\"\n")

execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${WORK} -P ${CHECK} RESULT_VARIABLE result
                OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(out "${out}${err}")

set(faults "")
if(result EQUAL 0)
  list(APPEND faults "the check passed a tree with back-arrows")
endif()
foreach(expected "winrt/base/back.h includes winrt/component/win_client.h"
                 "platform/windows/relative.cpp includes ../../proxies/windows/debug_text.h"
                 "proxies/windows/CMakeLists.txt links vrl_component")
  string(FIND "${out}" "${expected}" at)
  if(at EQUAL -1)
    list(APPEND faults "not named: ${expected}")
  endif()
endforeach()
foreach(innocent "strings.cpp" "win_platform.cpp" "win_client.cpp"
                 "winrt/component/CMakeLists.txt" "links vrl_winrt_base")
  string(FIND "${out}" "${innocent}" at)
  if(NOT at EQUAL -1)
    list(APPEND faults "named though it runs down: ${innocent}")
  endif()
endforeach()

if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "check_layers.cmake:\n  ${text}\nIts output:\n${out}")
endif()
