# The host image builder and images made with it at build time.
#
# ffs_image(NAME FORMAT MANIFEST [OPTIONS...] [DEPENDS files...]) builds
# ${CMAKE_BINARY_DIR}/ufs-images/NAME with mkffsimage (FORMAT: ufs2, ufs1,
# ufs1-old; OPTIONS are mkffsimage options) and a target
# ffsimg-<NAME without extension> that makes it; every image also joins
# the target ffs-images.  DEPENDS lists files the manifest takes with src=
# (rebuilt when they change); a manifest names build outputs as ${NAME}
# given with -D NAME=PATH, and files made by another target need
# add_dependencies(ffsimg-<stem> that-target).  Driver names in the
# manifest resolve against the kernel's device-switch table.

add_executable(mkffsimage ${CMAKE_SOURCE_DIR}/tools/ffs/mkffsimage.cpp)
target_compile_options(mkffsimage PRIVATE -Wall -Wextra -O2)
# The tool's own tests run a sanitized build of it.
add_executable(mkffsimage_san ${CMAKE_SOURCE_DIR}/tools/ffs/mkffsimage.cpp)
target_compile_options(mkffsimage_san PRIVATE -Wall -Wextra -O1 -g)
sorvik_sanitize(mkffsimage_san)

set(FFS_IMAGE_DIR ${CMAKE_BINARY_DIR}/ufs-images)
file(MAKE_DIRECTORY ${FFS_IMAGE_DIR})
add_custom_target(ffs-images ALL)

function(ffs_image name format manifest)
  cmake_parse_arguments(PARSE_ARGV 3 FI "" "" "DEPENDS")
  set(out ${FFS_IMAGE_DIR}/${name})
  get_filename_component(stem ${name} NAME_WE)
  add_custom_command(OUTPUT ${out}
    COMMAND mkffsimage -o ${out} --format ${format}
            --devsw ${CMAKE_SOURCE_DIR}/kern/subr_devsw.cpp ${FI_UNPARSED_ARGUMENTS} ${manifest}
    DEPENDS mkffsimage ${manifest} ${CMAKE_SOURCE_DIR}/kern/subr_devsw.cpp ${FI_DEPENDS}
    COMMENT "FFS image ${name}"
    VERBATIM)
  add_custom_target(ffsimg-${stem} DEPENDS ${out})
  add_dependencies(ffs-images ffsimg-${stem})
endfunction()

# root_image(OUT MANIFEST [mkffsimage options...]) makes OUT, a root of the
# board tests, from a configured MANIFEST, only when the builder, the
# manifest or a file it takes with src= has changed.  A src= file of the
# ARM build is recorded in the global property SORVIK_ARM_OUTPUTS: the ARM
# build declares them, so ninja looks at them again after it has run.
function(root_image out manifest)
  get_filename_component(dir ${manifest} DIRECTORY)
  file(STRINGS ${manifest} lines REGEX "src=")
  set(inputs)
  foreach(line IN LISTS lines)
    if(line MATCHES "^[ \t]*#" OR NOT line MATCHES "[ \t]src=([^ \t]+)")
      continue()
    endif()
    set(src ${CMAKE_MATCH_1})
    if(NOT IS_ABSOLUTE ${src})
      set(src ${dir}/${src})
    endif()
    list(APPEND inputs ${src})
    string(FIND ${src} "${SORVIK_ARM_BINARY_DIR}/" at)
    if(at EQUAL 0)
      set_property(GLOBAL APPEND PROPERTY SORVIK_ARM_OUTPUTS ${src})
    endif()
  endforeach()
  get_filename_component(name ${out} NAME)
  add_custom_command(OUTPUT ${out}
    COMMAND mkffsimage -o ${out} --devsw ${CMAKE_SOURCE_DIR}/kern/subr_devsw.cpp ${ARGN} ${manifest}
    DEPENDS mkffsimage ${manifest} ${CMAKE_SOURCE_DIR}/kern/subr_devsw.cpp ${inputs}
    COMMENT "Root image ${name}"
    VERBATIM)
endfunction()

# The three standard images over one tree.
set(FFS_STANDARD_MANIFEST ${CMAKE_SOURCE_DIR}/tools/ffs/tests/standard.manifest)
ffs_image(ufs2.img ufs2 ${FFS_STANDARD_MANIFEST}
  --size 4M --bsize 8192 --fsize 1024 --ncg 3 --clusters 8 --seed 2 --fsmnt /)
ffs_image(ufs1.img ufs1 ${FFS_STANDARD_MANIFEST}
  --size 4M --bsize 4096 --fsize 512 --ncg 4 --seed 3 --fsmnt /)
ffs_image(ufs1old.img ufs1-old ${FFS_STANDARD_MANIFEST}
  --size 4M --bsize 8192 --fsize 2048 --ncg 3 --seed 4 --fsmnt /)
# The UFS2 tree on a disk: boot record, 0xA9 partition, native label.
ffs_image(ufs2label.img ufs2 ${FFS_STANDARD_MANIFEST}
  --size 4M --bsize 8192 --fsize 1024 --ncg 3 --seed 5 --fsmnt / --label)

include(${CMAKE_SOURCE_DIR}/tools/ffs/tests/tests.cmake OPTIONAL)

# crash: bare images with room for an end-of-partition journal after the
# file system, for the host power-cut tests (ufs/tests/ffs_crash_host_test.cpp).
ffs_image(crashroom-ufs2.img ufs2 ${FFS_STANDARD_MANIFEST}
  --size 3M --room 1048576 --bsize 8192 --fsize 1024 --ncg 2 --seed 31 --fsmnt /)
ffs_image(crashroom-ufs1.img ufs1 ${FFS_STANDARD_MANIFEST}
  --size 3M --room 1048576 --bsize 4096 --fsize 512 --ncg 3 --seed 32 --fsmnt /)
