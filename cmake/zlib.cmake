# zlib, the compression transform's dependency: Debian's source package,
# fetched with apt-get source (tools/setup.sh adds the source index) and
# unpacked once into the host build tree; the ARM build is handed the same
# directory (SORVIK_ZLIB_DIR).  Both builds compile its deflate and inflate
# files like kernel sources, with Z_SOLO: no C library, and allocation only
# through the stream's own callbacks.
#
# Sets SORVIK_ZLIB_DIR and SORVIK_ZLIB_SOURCES (absolute paths).
if(NOT SORVIK_ZLIB_DIR)
  set(SORVIK_ZLIB_DIR ${CMAKE_BINARY_DIR}/zlib/src)
endif()
set(SORVIK_ZLIB_FILES adler32.c crc32.c deflate.c inflate.c inftrees.c inffast.c trees.c zutil.c)

if(NOT EXISTS ${SORVIK_ZLIB_DIR}/zlib.h)
  set(zlib_dl ${CMAKE_BINARY_DIR}/zlib/download)
  file(REMOVE_RECURSE ${zlib_dl})
  file(MAKE_DIRECTORY ${zlib_dl})
  find_program(SORVIK_APT_GET apt-get)
  if(NOT SORVIK_APT_GET)
    message(FATAL_ERROR "zlib: apt-get is needed to fetch Debian's zlib source package")
  endif()
  message(STATUS "zlib: apt-get source --download-only zlib")
  execute_process(COMMAND ${SORVIK_APT_GET} source --download-only -qq zlib
                  WORKING_DIRECTORY ${zlib_dl} RESULT_VARIABLE zlib_rc
                  OUTPUT_VARIABLE zlib_out ERROR_VARIABLE zlib_out)
  file(GLOB zlib_orig ${zlib_dl}/zlib_*.orig.tar.*)
  if(NOT zlib_rc EQUAL 0 OR NOT zlib_orig)
    message(FATAL_ERROR "zlib: apt-get source zlib failed (tools/setup.sh adds the deb-src index):\n${zlib_out}")
  endif()
  file(ARCHIVE_EXTRACT INPUT ${zlib_orig} DESTINATION ${zlib_dl}/unpacked)
  file(GLOB zlib_top LIST_DIRECTORIES true ${zlib_dl}/unpacked/zlib-*)
  if(NOT EXISTS ${zlib_top}/zlib.h)
    message(FATAL_ERROR "zlib: ${zlib_orig} holds no zlib-*/zlib.h")
  endif()
  get_filename_component(zlib_parent ${SORVIK_ZLIB_DIR} DIRECTORY)
  file(MAKE_DIRECTORY ${zlib_parent})
  file(RENAME ${zlib_top} ${SORVIK_ZLIB_DIR})
  message(STATUS "zlib: ${zlib_orig} unpacked into ${SORVIK_ZLIB_DIR}")
endif()

set(SORVIK_ZLIB_SOURCES ${SORVIK_ZLIB_FILES})
list(TRANSFORM SORVIK_ZLIB_SOURCES PREPEND ${SORVIK_ZLIB_DIR}/)
