# One manual page: SOURCE (Markdown) -> PAGE (roff) and PAGE.gz, by go-md2man (MD2MAN).
# The title line's @QUENLITH_VERSION@ and @QUENLITH_DATE@ become VERSION and DATE.
#   cmake -DSOURCE=... -DPAGE=... -DVERSION=... -DDATE=... -DMD2MAN=... -P render.cmake
foreach(var SOURCE PAGE VERSION DATE MD2MAN)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "render.cmake: ${var} is not set")
  endif()
endforeach()

file(READ ${SOURCE} text)
string(REPLACE "@QUENLITH_VERSION@" "${VERSION}" text "${text}")
string(REPLACE "@QUENLITH_DATE@" "${DATE}" text "${text}")
file(WRITE ${PAGE}.md "${text}")
execute_process(COMMAND ${MD2MAN} -in ${PAGE}.md -out ${PAGE} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "go-md2man ${SOURCE}: ${status}")
endif()
file(REMOVE ${PAGE}.md)
# compressed as Debian's policy asks, reproducibly (no name, no time)
execute_process(COMMAND gzip -9nkf ${PAGE} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip ${PAGE}: ${status}")
endif()
