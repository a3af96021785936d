# What `cmake --install` puts under the prefix: liborve.so with its version links, the public
# headers of include/orve/, the notification texts (lang/) and the sample configuration with
# its character-set tables under share/orve/, the pkg-config file orve.pc and the CMake package
# that gives the imported target orve::orve. Every destination is relative, so that
# `cmake --install <build> --prefix <dir>` places the whole set under any directory.
include(CMakePackageConfigHelpers)

set(ORVE_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/orve)
set(ORVE_INSTALL_DATADIR ${CMAKE_INSTALL_DATADIR}/orve)

install(TARGETS orve EXPORT orveTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/include/orve DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")
# The default English notification texts and their option files (the directory ORVE_LANG names).
install(DIRECTORY ${CMAKE_SOURCE_DIR}/lang/ DESTINATION ${ORVE_INSTALL_DATADIR}/lang)
# The sample configuration, the starting point of a tailor file, with its character-set tables.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/config/ DESTINATION ${ORVE_INSTALL_DATADIR}/config)

install(EXPORT orveTargets NAMESPACE orve:: DESTINATION ${ORVE_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/orveConfig.cmake.in
  ${CMAKE_BINARY_DIR}/orveConfig.cmake
  INSTALL_DESTINATION ${ORVE_INSTALL_CMAKEDIR}
  PATH_VARS ORVE_INSTALL_DATADIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/orveConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/orveConfig.cmake ${CMAKE_BINARY_DIR}/orveConfigVersion.cmake
  DESTINATION ${ORVE_INSTALL_CMAKEDIR})

# orve.pc finds the prefix from its own place (${pcfiledir}), so it stays right wherever the
# tree is installed. A program links liborve.so alone, and `pkg-config --cflags orve` gives the
# include path of liborve and of the headers its public headers include, nothing else: the
# digest records use libcrypto's, so libcrypto is the one private requirement (pkg-config
# takes a private requirement's Cflags too; those of the libraries behind liborve, such as
# -D_FORTIFY_SOURCE, would reach every user's compile). The library is shared only; the
# private libraries are the ones liborve.so itself needs.
file(RELATIVE_PATH ORVE_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" ORVE_PC_TO_PREFIX "${ORVE_PC_TO_PREFIX}")
set(ORVE_PC_LIBS_PRIVATE "")
foreach(lib IN ITEMS ${ORVE_BERKELEY_DB} ${ORVE_RESOLV} ${CMAKE_DL_LIBS})
  get_filename_component(name ${lib} NAME_WLE)
  string(REGEX REPLACE "^lib" "" name ${name})
  string(APPEND ORVE_PC_LIBS_PRIVATE " -l${name}")
endforeach()
string(APPEND ORVE_PC_LIBS_PRIVATE " -pthread")
configure_file(${CMAKE_CURRENT_LIST_DIR}/orve.pc.in ${CMAKE_BINARY_DIR}/orve.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/orve.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
