# SPDX-License-Identifier: Apache-2.0
# vrl_add_library(<target> EXPORT_NAME <name> OUTPUT_NAME <file> SOURCES <src>...
#                 [STATIC_ONLY])
#
# One library of the installed surface. The sources are compiled once, with
# hidden visibility, into <target>_objects; <target> (vrl::<name>) is made from
# them as a static or shared library as BUILD_SHARED_LIBS says (always static with
# STATIC_ONLY). A shared library exports only the declarations marked VRL_API, and
# its version script keeps instantiations of the standard library local.
#
# <target>_internal is what the project's own tests, tools and the Windows rim link:
# the same code, with every internal function reachable (a static copy of the
# objects when <target> is shared) and the source root on the include path for the
# internal headers. Never link both <target> and <target>_internal into one program.
function(vrl_add_library target)
  cmake_parse_arguments(ARG "STATIC_ONLY" "EXPORT_NAME;OUTPUT_NAME" "SOURCES" ${ARGN})
  set(public_includes $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
                      $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/include>)

  add_library(${target}_objects OBJECT ${ARG_SOURCES})
  set_target_properties(${target}_objects PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    POSITION_INDEPENDENT_CODE ON)
  target_include_directories(${target}_objects PUBLIC ${public_includes}
                                               PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_features(${target}_objects PUBLIC cxx_std_17)
  vrl_library_warnings(${target}_objects)

  if(ARG_STATIC_ONLY)
    add_library(${target} STATIC $<TARGET_OBJECTS:${target}_objects>)
  else()
    add_library(${target} $<TARGET_OBJECTS:${target}_objects>)
  endif()
  add_library(vrl::${ARG_EXPORT_NAME} ALIAS ${target})
  set_target_properties(${target} PROPERTIES
    EXPORT_NAME ${ARG_EXPORT_NAME}
    OUTPUT_NAME ${ARG_OUTPUT_NAME}
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR})
  target_include_directories(${target} PUBLIC ${public_includes}
                                       $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_compile_features(${target} PUBLIC cxx_std_17)

  get_target_property(type ${target} TYPE)
  if(type STREQUAL "SHARED_LIBRARY")
    set(map ${PROJECT_SOURCE_DIR}/cmake/vrl.map)
    target_link_options(${target} PRIVATE "LINKER:--version-script=${map}" "LINKER:--no-undefined")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
    add_library(${target}_internal STATIC $<TARGET_OBJECTS:${target}_objects>)
    target_include_directories(${target}_internal PUBLIC ${public_includes} ${PROJECT_SOURCE_DIR})
    target_compile_features(${target}_internal PUBLIC cxx_std_17)
  else()
    add_library(${target}_internal INTERFACE)
    target_link_libraries(${target}_internal INTERFACE ${target})
    target_include_directories(${target}_internal INTERFACE ${PROJECT_SOURCE_DIR})
  endif()
endfunction()
