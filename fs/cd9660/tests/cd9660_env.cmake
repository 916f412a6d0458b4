# The ISO 9660 test environment: images made at build time by
# tools/iso/mkisoimage.py (xorriso or genisoimage over a manifest's tree)
# and the host programs over them (fs/cd9660/tests/cd9660_host_env.h).
#
# cd9660_image(NAME TOOL MANIFEST [APPEND MANIFEST2] OPTS options...)
# makes, in ${CD9660_IMAGE_DIR}: NAME.img, NAME.tree (the listing the
# reader should give) and NAME.src/, with NAME.session (the second
# session's start block) for APPEND; target cd9660img-NAME, and every
# image joins cd9660-images.
include_guard(GLOBAL)
include(${CMAKE_SOURCE_DIR}/fs/tests/fsimg_env.cmake)

find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(CD9660_IMAGE_DIR ${CMAKE_BINARY_DIR}/cd9660-images)
set(CD9660_IMAGE_TOOL ${CMAKE_SOURCE_DIR}/tools/iso/mkisoimage.py)
set(CD9660_TESTS ${CMAKE_SOURCE_DIR}/fs/cd9660/tests)
file(MAKE_DIRECTORY ${CD9660_IMAGE_DIR})
add_custom_target(cd9660-images ALL)

function(cd9660_image name tool manifest)
  cmake_parse_arguments(IMG "" "APPEND" "OPTS" ${ARGN})
  set(out ${CD9660_IMAGE_DIR}/${name})
  set(extra)
  set(outputs ${out}.img ${out}.tree)
  set(deps ${CD9660_IMAGE_TOOL} ${manifest} ${CMAKE_SOURCE_DIR}/tools/ffs/tests/manifest_tree.py
           ${CMAKE_SOURCE_DIR}/tools/ext2/mkext2image.py)
  if(IMG_APPEND)
    set(extra --append ${IMG_APPEND} --session-file ${out}.session)
    list(APPEND outputs ${out}.session)
    list(APPEND deps ${IMG_APPEND})
  endif()
  add_custom_command(OUTPUT ${outputs}
    COMMAND ${Python3_EXECUTABLE} ${CD9660_IMAGE_TOOL} -o ${out}.img --tool ${tool} --src ${out}.src
            --tree ${out}.tree ${extra} ${manifest} -- ${IMG_OPTS}
    DEPENDS ${deps}
    COMMENT "ISO 9660 image ${name}"
    VERBATIM)
  add_custom_target(cd9660img-${name} DEPENDS ${outputs})
  add_dependencies(cd9660-images cd9660img-${name})
endfunction()

# Plain level 1; Joliet at UCS level 3 (the tools' own); Rock Ridge by
# both tools (with Joliet beside it), genisoimage's
# relocating the ten-level directory; two sessions.
cd9660_image(level1 genisoimage ${CD9660_TESTS}/cd9660_level1.manifest OPTS -iso-level 1)
cd9660_image(joliet3 xorriso ${CD9660_TESTS}/cd9660_joliet.manifest OPTS -J -joliet-long)
cd9660_image(rr-xorriso xorriso ${CD9660_TESTS}/cd9660_rr.manifest OPTS -R -J)
cd9660_image(rr-deep genisoimage ${CD9660_TESTS}/cd9660_rr.manifest OPTS -R)
cd9660_image(two-sessions genisoimage ${CD9660_TESTS}/cd9660_rr.manifest
  APPEND ${CD9660_TESTS}/cd9660_session2.manifest OPTS -R -J)

# cd9660_fixed_image(NAME FROM isofix options...) is image FROM edited by
# tools/iso/isofix.py into records no peer makes, with FROM's listing.
function(cd9660_fixed_image name from)
  set(out ${CD9660_IMAGE_DIR}/${name})
  set(src ${CD9660_IMAGE_DIR}/${from})
  add_custom_command(OUTPUT ${out}.img ${out}.tree
    COMMAND ${CMAKE_COMMAND} -E copy ${src}.img ${out}.img
    COMMAND ${CMAKE_COMMAND} -E copy ${src}.tree ${out}.tree
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/iso/isofix.py ${out}.img ${ARGN}
    DEPENDS ${src}.img ${src}.tree ${CMAKE_SOURCE_DIR}/tools/iso/isofix.py
    COMMENT "ISO 9660 image ${name}"
    VERBATIM)
  add_custom_target(cd9660img-${name} DEPENDS ${out}.img ${out}.tree)
  add_dependencies(cd9660-images cd9660img-${name})
endfunction()

# Logical blocks of 1024 and 512 bytes (the data where it was, the
# addresses in the smaller blocks).
cd9660_fixed_image(level1-1k level1 --block-size 1024)
cd9660_fixed_image(level1-512 level1 --block-size 512)

# cd9660_host_program(NAME SOURCES...) is a host test program (ctest prefix
# kernel.cd9660) of those sources over the ISO 9660 kernel sources, the
# RAM disk and the image environment, with the images built first.
function(cd9660_host_program name)
  fsimg_host_program(${name} kernel.cd9660 ${CD9660_SOURCES} ${ARGN} fs/cd9660/tests/cd9660_host_env.cpp)
  target_compile_definitions(${name} PRIVATE CD9660_IMAGE_DIR="${CD9660_IMAGE_DIR}"
    ISO_TREE_TOOL="${CMAKE_SOURCE_DIR}/tools/iso/iso_readers_check.py")
  add_dependencies(${name} cd9660-images)
endfunction()
