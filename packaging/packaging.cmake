# Release packages, made by scripts/package.sh with CPack: on Linux a .deb for the
# target's Debian architecture, for Windows a zip. Included by the top-level
# CMakeLists.txt after every target is defined.

# `cpack` installs only what the script built, never the whole tree with its tests
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(QUENLITH_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(QUENLITH_STAGE_DIR ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${QUENLITH_STAGE_DIR})

set(CPACK_PACKAGE_NAME quenlith)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Quenlith developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Modbus RTU to Modbus TCP gateway service")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/dist)
set(CPACK_STRIP_FILES ON)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(QUENLITH_MAINTAINER_MAIL "quenlith@example.org")

# the gateway, its configuration check (the file quenlith-check) and, where this
# build has them, the commissioning tools
set(QUENLITH_PACKAGED_PROGRAMS quenlith quenlith_check_tool)
foreach(program mbsim mbmaster)
  if(TARGET ${program})
    list(APPEND QUENLITH_PACKAGED_PROGRAMS ${program})
  endif()
endforeach()
if(WIN32)
  list(REMOVE_ITEM QUENLITH_PACKAGED_PROGRAMS mbsim mbmaster)
endif()
# what a package holds, built by: cmake --build <dir> --target packaged-programs
add_custom_target(packaged-programs)
add_dependencies(packaged-programs ${QUENLITH_PACKAGED_PROGRAMS})

# the manual pages, built by go-md2man when it is there (the .deb needs them)
include(${PROJECT_SOURCE_DIR}/docs/man/man.cmake)
if(TARGET man-pages)
  add_dependencies(packaged-programs man-pages)
endif()

if(WIN32)
  # quenlith-<version>-windows-x64.zip: the executables, a sample configuration with
  # Windows line ends and a short text on installing the service
  set(QUENLITH_SAMPLE_PORT COM1)
  set(QUENLITH_SAMPLE_PORT_NOTE "a Windows port name such as COM1 or COM12.")
  configure_file(${QUENLITH_PACKAGING_DIR}/ostrel.ini.in ${QUENLITH_STAGE_DIR}/ostrel.ini
                 @ONLY NEWLINE_STYLE CRLF)
  configure_file(${QUENLITH_PACKAGING_DIR}/windows/INSTALL.txt ${QUENLITH_STAGE_DIR}/INSTALL.txt
                 @ONLY NEWLINE_STYLE CRLF)
  install(TARGETS ${QUENLITH_PACKAGED_PROGRAMS} RUNTIME DESTINATION .)
  install(FILES ${QUENLITH_STAGE_DIR}/ostrel.ini ${QUENLITH_STAGE_DIR}/INSTALL.txt DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME quenlith-${PROJECT_VERSION}-windows-x64)
  include(CPack)
  return()
endif()

# The .deb. The programs live in a directory of their own, where the gateway looks
# for ostrel.ini and writes its two log files (the service's sandbox leaves only
# that directory writable). ostrel.ini there is a link to the configuration file in
# /etc/quenlith, a conffile that upgrades keep.
set(QUENLITH_LIB_DIR usr/lib/quenlith)
set(QUENLITH_DOC_DIR usr/share/doc/quenlith)

set(QUENLITH_SAMPLE_PORT /dev/ttyUSB0)
set(QUENLITH_SAMPLE_PORT_NOTE "a device path (/dev/ttyUSB0), COMn (= /dev/ttyS(n-1)) or a name under /dev.")
configure_file(${QUENLITH_PACKAGING_DIR}/ostrel.ini.in ${QUENLITH_STAGE_DIR}/ostrel.ini @ONLY)

set(QUENLITH_LINKS_DIR ${QUENLITH_STAGE_DIR}/links)
file(MAKE_DIRECTORY ${QUENLITH_LINKS_DIR})
file(CREATE_LINK /etc/quenlith/ostrel.ini ${QUENLITH_LINKS_DIR}/ostrel.ini SYMBOLIC)

# documentation compressed as Debian's policy asks, reproducibly (no name, no time)
find_program(QUENLITH_GZIP gzip REQUIRED)
# the time of the build, or SOURCE_DATE_EPOCH (scripts/package.sh sets the last commit's)
string(TIMESTAMP QUENLITH_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
string(TIMESTAMP QUENLITH_COPYRIGHT_YEAR "%Y" UTC)
configure_file(${QUENLITH_PACKAGING_DIR}/deb/copyright ${QUENLITH_STAGE_DIR}/copyright @ONLY)
configure_file(${QUENLITH_PACKAGING_DIR}/deb/changelog.in ${QUENLITH_STAGE_DIR}/changelog @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/README.md ${QUENLITH_STAGE_DIR}/README.md COPYONLY)
foreach(doc changelog README.md)
  execute_process(COMMAND ${QUENLITH_GZIP} -9nf ${doc} WORKING_DIRECTORY ${QUENLITH_STAGE_DIR}
                  RESULT_VARIABLE gzip_status)
  if(NOT gzip_status EQUAL 0)
    message(FATAL_ERROR "gzip ${doc}: ${gzip_status}")
  endif()
endforeach()

install(TARGETS ${QUENLITH_PACKAGED_PROGRAMS} RUNTIME DESTINATION ${QUENLITH_LIB_DIR})
install(FILES ${QUENLITH_LINKS_DIR}/ostrel.ini DESTINATION ${QUENLITH_LIB_DIR})
install(FILES ${QUENLITH_STAGE_DIR}/ostrel.ini DESTINATION etc/quenlith)
install(FILES ${QUENLITH_STAGE_DIR}/README.md.gz ${QUENLITH_STAGE_DIR}/changelog.gz
              ${QUENLITH_STAGE_DIR}/copyright DESTINATION ${QUENLITH_DOC_DIR})
# the manual pages, gzipped: quenlith(8), quenlith-check(8) in man8, ostrel.ini(5) in man5
if(QUENLITH_MAN_PAGES)
  foreach(page ${QUENLITH_MAN_PAGES})
    string(REGEX REPLACE ".*\\." "" section ${page})
    install(FILES ${QUENLITH_MAN_DIR}/${page}.gz DESTINATION usr/share/man/man${section})
  endforeach()
else()
  install(CODE "message(FATAL_ERROR \"the manual pages are not built: go-md2man is missing (scripts/deps.sh --package)\")")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /)
# the target's architecture: a cross tool chain file names it, else the build host's
if(QUENLITH_DEB_ARCH)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${QUENLITH_DEB_ARCH})
else()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Quenlith developers <${QUENLITH_MAINTAINER_MAIL}>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# the summary above is the first line; this is the extended description
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Quenlith passes the requests of a Modbus RTU master on one serial line to up to
248 Modbus TCP devices, each over a connection of its own opened on demand, and
writes their replies back to the serial line. It runs unattended as a systemd
service configured by /etc/quenlith/ostrel.ini.
.
The package holds the gateway, its configuration check quenlith-check, and the
commissioning tools mbsim (a Modbus TCP device simulator) and mbmaster (a
Modbus RTU master). Installing starts nothing: see the instructions printed
at installation, README.md.gz and the manual pages quenlith(8),
quenlith-check(8) and ostrel.ini(5).")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${QUENLITH_PACKAGING_DIR}/deb/conffiles ${QUENLITH_PACKAGING_DIR}/deb/postinst
    ${QUENLITH_PACKAGING_DIR}/deb/prerm ${QUENLITH_PACKAGING_DIR}/deb/postrm)
include(CPack)
