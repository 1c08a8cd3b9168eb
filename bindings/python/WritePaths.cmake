# Run at install time (install(CODE) of CMakeLists.txt): writes
# bromhub/_paths.py with the library folder relative to the package, and the
# absolute folder as a second choice. Needs TALLY_PYTHON_INSTALL_DIR and
# TALLY_LIBRARY_INSTALL_DIR (each relative to the prefix or absolute).
foreach(var TALLY_PYTHON_INSTALL_DIR TALLY_LIBRARY_INSTALL_DIR)
  if(IS_ABSOLUTE "${${var}}")
    set(${var}_FULL "${${var}}")
  else()
    set(${var}_FULL "${CMAKE_INSTALL_PREFIX}/${${var}}")
  endif()
endforeach()
set(package "${TALLY_PYTHON_INSTALL_DIR_FULL}/bromhub")
file(RELATIVE_PATH relative "${package}" "${TALLY_LIBRARY_INSTALL_DIR_FULL}")
if(relative STREQUAL "")
  set(relative ".")
endif()
set(target "$ENV{DESTDIR}${package}/_paths.py")
message(STATUS "Installing: ${target}")
file(WRITE "${target}"
  "\"\"\"Written by cmake --install: where libbromhub.so was installed.\"\"\"\n\n"
  "# Relative folders are taken from this package's own folder.\n"
  "LIBRARY_DIRS = (\"${relative}\", \"${TALLY_LIBRARY_INSTALL_DIR_FULL}\")\n")
