# Installs the vote server C API so that a host project finds it the usual
# ways: libbromhub and the libraries it loads (all in ${CMAKE_INSTALL_LIBDIR},
# each finding the others through an RPATH of $ORIGIN), the header as
# <bromhub/bromhub.h>, the pkg-config file bromhub.pc and the CMake package
# `bromhub` (target bromhub::bromhub). Component `bromhub`:
#   cmake --install build/release --prefix /opt/tally --component bromhub
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# bromhub and what it loads at run time (its link graph: delvocore, and under
# it IPortLink, utilkit, uartkit, dgramkit and winq; the school-wide store).
set(TALLY_BROMHUB_RUNTIME bromhub delvocore IPortLink utilkit uartkit dgramkit winq schoolstore)
set_target_properties(${TALLY_BROMHUB_RUNTIME} PROPERTIES INSTALL_RPATH "$ORIGIN")

install(TARGETS ${TALLY_BROMHUB_RUNTIME}
  EXPORT bromhubTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT bromhub
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/bromhub/include/bromhub/bromhub.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/bromhub COMPONENT bromhub)

# pkg-config: paths relative to the file itself, so that the files may be
# installed under any prefix (also one given only to `cmake --install`).
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(TALLY_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  set(TALLY_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(TALLY_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(TALLY_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
file(RELATIVE_PATH TALLY_PC_UP "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
string(REGEX REPLACE "/$" "" TALLY_PC_UP "${TALLY_PC_UP}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/bromhub.pc.in ${CMAKE_BINARY_DIR}/bromhub.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/bromhub.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT bromhub)

# CMake package: find_package(bromhub) gives bromhub::bromhub.
set(TALLY_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/bromhub)
install(EXPORT bromhubTargets NAMESPACE bromhub:: DESTINATION ${TALLY_CMAKE_DIR} COMPONENT bromhub)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/bromhubConfig.cmake.in
  ${CMAKE_BINARY_DIR}/bromhubConfig.cmake INSTALL_DESTINATION ${TALLY_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/bromhubConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/bromhubConfig.cmake ${CMAKE_BINARY_DIR}/bromhubConfigVersion.cmake
  DESTINATION ${TALLY_CMAKE_DIR} COMPONENT bromhub)
