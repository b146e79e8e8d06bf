# The manual pages quenlith(8), quenlith-check(8) and ostrel.ini(5): Markdown sources in
# docs/man/, turned into roff by go-md2man (Debian's package go-md2man) and gzipped for the
# .deb. Included by packaging/packaging.cmake. Without go-md2man the pages are not built:
# QUENLITH_MAN_PAGES stays empty and the .deb refuses to be made.
#   cmake --build <dir> --target man-pages      writes <dir>/man/<page> and <page>.gz

set(QUENLITH_MAN_SOURCES quenlith.8 quenlith-check.8 ostrel.ini.5)
set(QUENLITH_MAN_DIR ${CMAKE_BINARY_DIR}/man)
set(QUENLITH_MAN_PAGES "")

find_program(QUENLITH_MD2MAN go-md2man)
if(NOT QUENLITH_MD2MAN OR WIN32)
  if(NOT WIN32)
    message(STATUS "go-md2man not found: no manual pages (scripts/deps.sh --package installs it)")
  endif()
  return()
endif()

# the date on the pages: the build's, or SOURCE_DATE_EPOCH (scripts/package.sh sets the last commit's)
string(TIMESTAMP QUENLITH_MAN_DATE "%Y-%m-%d" UTC)
file(MAKE_DIRECTORY ${QUENLITH_MAN_DIR})
set(outputs "")
foreach(page ${QUENLITH_MAN_SOURCES})
  set(source ${CMAKE_CURRENT_LIST_DIR}/${page}.md)
  add_custom_command(
    OUTPUT ${QUENLITH_MAN_DIR}/${page} ${QUENLITH_MAN_DIR}/${page}.gz
    COMMAND ${CMAKE_COMMAND} -DSOURCE=${source} -DPAGE=${QUENLITH_MAN_DIR}/${page}
            -DVERSION=${PROJECT_VERSION} -DDATE=${QUENLITH_MAN_DATE} -DMD2MAN=${QUENLITH_MD2MAN}
            -P ${CMAKE_CURRENT_LIST_DIR}/render.cmake
    DEPENDS ${source} ${CMAKE_CURRENT_LIST_DIR}/render.cmake
    COMMENT "Manual page ${page}"
    VERBATIM)
  list(APPEND outputs ${QUENLITH_MAN_DIR}/${page} ${QUENLITH_MAN_DIR}/${page}.gz)
  list(APPEND QUENLITH_MAN_PAGES ${page})
endforeach()
add_custom_target(man-pages ALL DEPENDS ${outputs})
