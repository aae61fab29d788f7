# SPDX-License-Identifier: Apache-2.0
# Install rules, the CMake package, the pkg-config files and the Debian packages.
#
# Components: runtime (the shared libraries and the licence), development
# (headers, static libraries, the CMake package, pkg-config files) and tools
# (vrl-gateway, vrl-play). vrl::gstreamer and its header, pkg-config file and
# dependencies come along when the build has it (VRL_WITH_GSTREAMER).
include(CMakePackageConfigHelpers)

set(VRL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vrl)
set(VRL_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
set(VRL_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/libvrl)

set(_vrl_targets vrl)
foreach(t vrl_posix vrl_cpp vrl_fake vrl_gstreamer)
  if(TARGET ${t})
    list(APPEND _vrl_targets ${t})
  endif()
endforeach()

install(TARGETS ${_vrl_targets} EXPORT vrlTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# The public headers; the POSIX and fake platforms', the C++ interface's and the
# GStreamer adapter's only with their libraries.
set(_vrl_headers client.h dictionary.h events.h export.h monitor.h platform.h session.h)
if(TARGET vrl_posix)
  list(APPEND _vrl_headers posix_platform.h)
endif()
if(TARGET vrl_cpp)
  list(APPEND _vrl_headers vrl.hpp)
endif()
if(TARGET vrl_fake)
  list(APPEND _vrl_headers fake_platform.h)
endif()
if(TARGET vrl_gstreamer)
  list(APPEND _vrl_headers gstreamer.hpp)
endif()
list(TRANSFORM _vrl_headers PREPEND ${PROJECT_SOURCE_DIR}/include/vrl/)
install(FILES ${_vrl_headers} ${PROJECT_BINARY_DIR}/include/vrl/version.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vrl COMPONENT development)

# find_package(vrl CONFIG): vrl::core, vrl::posix, vrl::cpp, vrl::fake, vrl::gstreamer.
get_target_property(_vrl_type vrl TYPE)
if(_vrl_type STREQUAL "STATIC_LIBRARY")
  set(VRL_PACKAGE_STATIC ON)
else()
  set(VRL_PACKAGE_STATIC OFF)
endif()
set(VRL_PACKAGE_POSIX ${VRL_BUILD_POSIX_PLATFORM})
if(TARGET vrl_gstreamer)
  set(VRL_PACKAGE_GSTREAMER ON)
  list(JOIN VRL_GSTREAMER_MODULES " " VRL_PACKAGE_GSTREAMER_MODULES)
else()
  set(VRL_PACKAGE_GSTREAMER OFF)
endif()
install(EXPORT vrlTargets NAMESPACE vrl:: DESTINATION ${VRL_CMAKE_DIR} COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/vrlConfig.cmake.in
  ${PROJECT_BINARY_DIR}/vrlConfig.cmake INSTALL_DESTINATION ${VRL_CMAKE_DIR})
# Versions with the same major number are compatible (the SONAME carries it).
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vrlConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vrlConfig.cmake ${PROJECT_BINARY_DIR}/vrlConfigVersion.cmake
        DESTINATION ${VRL_CMAKE_DIR} COMPONENT development)

# pkg-config: vrl, vrl-posix, vrl-cpp and vrl-gstreamer, relocatable (paths from the
# .pc file's place).
file(RELATIVE_PATH VRL_PC_TO_PREFIX ${CMAKE_INSTALL_PREFIX}/${VRL_PC_DIR} ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" VRL_PC_TO_PREFIX "${VRL_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/vrl.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/vrl.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/vrl.pc DESTINATION ${VRL_PC_DIR} COMPONENT development)
if(TARGET vrl_posix)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/vrl-posix.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/vrl-posix.pc
                 @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/vrl-posix.pc DESTINATION ${VRL_PC_DIR}
          COMPONENT development)
endif()
if(TARGET vrl_cpp)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/vrl-cpp.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/vrl-cpp.pc
                 @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/vrl-cpp.pc DESTINATION ${VRL_PC_DIR}
          COMPONENT development)
endif()
if(TARGET vrl_gstreamer)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/vrl-gstreamer.pc.in
                 ${PROJECT_BINARY_DIR}/pkgconfig/vrl-gstreamer.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/vrl-gstreamer.pc DESTINATION ${VRL_PC_DIR}
          COMPONENT development)
endif()

install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md
        DESTINATION ${VRL_DOC_DIR} COMPONENT runtime)

# The programs.
foreach(tool vrl-gateway vrl-play)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  endif()
endforeach()

# Debian packages (./run package): libvrl<major>, libvrl-dev and vrl-tools.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME libvrl)
set(CPACK_PACKAGE_VENDOR "libvrl developers")
set(CPACK_PACKAGE_CONTACT "libvrl developers <libvrl@velmora.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libvrl${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libvrl-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME vrl-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION devel)
find_program(VRL_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(VRL_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
# Static libraries in the development package need libcurl's to link; vrl::gstreamer
# needs GStreamer's development files.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libcurl4-openssl-dev | libcurl-dev")
if(TARGET vrl_gstreamer)
  string(APPEND CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
         ", libgstreamer1.0-dev, libgstreamer-plugins-base1.0-dev")
endif()
set(CPACK_COMPONENTS_ALL runtime development)
if(TARGET vrl-gateway OR TARGET vrl-play)
  list(APPEND CPACK_COMPONENTS_ALL tools)
endif()
include(CPack)
cpack_add_component(runtime DISPLAY_NAME "libvrl shared libraries"
  DESCRIPTION "The shared libraries of the video-playback analytics client.")
cpack_add_component(development DISPLAY_NAME "libvrl development files" DEPENDS runtime
  DESCRIPTION "Headers, static libraries, the CMake package and the pkg-config files.")
cpack_add_component(tools DISPLAY_NAME "libvrl tools" DEPENDS runtime
  DESCRIPTION "vrl-gateway, a local development gateway, and vrl-play, a player simulation.")
