# Versions, Windows resources and import libraries of the shipped library,
# and what `cmake --install` puts under the prefix: the headers, the
# library, a CMake package (find_package(orvbr CONFIG) -> orvbr::orvbr), a
# pkg-config file (orvbr.pc) and the reference page. orvhost adds its own
# install rule in host/.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Consumers see include/ alone; src/ stays private to the build.
target_include_directories(orvbr PUBLIC
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
set(ORV_PUBLIC_HEADERS
  ${PROJECT_SOURCE_DIR}/include/orvbr.h
  ${PROJECT_SOURCE_DIR}/include/orvbr_messages.h)

if(WIN32)
  # The DLL keeps its name (hosts load liborvbr.dll), carries a version
  # resource, and ships without debug sections in Release.
  enable_language(RC)
  set(ORV_RC_VERSION
    "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/orvbr-version.rc.in
                 ${PROJECT_BINARY_DIR}/orvbr-version.rc @ONLY)
  target_sources(orvbr PRIVATE ${PROJECT_BINARY_DIR}/orvbr-version.rc)
  target_link_options(orvbr PRIVATE $<$<CONFIG:Release>:-s>)
  set_target_properties(orvbr PROPERTIES VERSION
    ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})

  # The linker's import library is liborvbr.dll.a (MinGW). MSVC-style
  # linkers get orvbr.lib, made from the same export list.
  find_program(ORV_DLLTOOL NAMES llvm-dlltool-14 llvm-dlltool REQUIRED)
  set(ORV_MSVC_IMPLIB ${PROJECT_BINARY_DIR}/lib/orvbr.lib)
  add_custom_command(OUTPUT ${ORV_MSVC_IMPLIB}
    COMMAND ${ORV_DLLTOOL} -m i386 -d ${PROJECT_SOURCE_DIR}/src/liborvbr.def
            -l ${ORV_MSVC_IMPLIB}
    DEPENDS ${PROJECT_SOURCE_DIR}/src/liborvbr.def
    COMMENT "Import library for MSVC-style linkers: orvbr.lib")
  add_custom_target(orvbr_msvc_implib ALL DEPENDS ${ORV_MSVC_IMPLIB})
else()
  # liborvbr.so -> liborvbr.so.1 (the SONAME) -> liborvbr.so.1.0.0
  set_target_properties(orvbr PROPERTIES
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
endif()

install(TARGETS orvbr EXPORT orvbrTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${ORV_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(WIN32)
  install(FILES ${ORV_MSVC_IMPLIB} DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()

set(ORV_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/orvbr)
install(EXPORT orvbrTargets NAMESPACE orvbr:: DESTINATION ${ORV_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/orvbrConfig.cmake.in
  ${PROJECT_BINARY_DIR}/orvbrConfig.cmake INSTALL_DESTINATION ${ORV_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/orvbrConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/orvbrConfig.cmake
              ${PROJECT_BINARY_DIR}/orvbrConfigVersion.cmake
        DESTINATION ${ORV_CMAKE_DIR})

# The .pc file finds the prefix from its own place, so an installed tree
# can be moved.
file(RELATIVE_PATH ORV_PC_TO_PREFIX
  /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(${PROJECT_SOURCE_DIR}/cmake/orvbr.pc.in
               ${PROJECT_BINARY_DIR}/orvbr.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/orvbr.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(FILES ${PROJECT_SOURCE_DIR}/docs/reference.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
