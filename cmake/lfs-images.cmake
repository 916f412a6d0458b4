# The log-structured image builder's tests and the images made with it at
# build time.
#
# lfs_image(NAME MANIFEST [DIR SUB] [mklfsimage options...]) makes, in
# ${LFS_IMAGE_DIR}, NAME.img and NAME.tree (the listing the manifest's tree
# should give, as manifest_tree.py prints it); target lfsimg-NAME, and every
# image joins lfs-images.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
# The board rows (boots, power cuts, benches) need the file system in the
# kernel images: fs/lfs/sources.cmake appends LFS_SOURCES to them.
file(STRINGS ${CMAKE_SOURCE_DIR}/fs/lfs/sources.cmake LFS_IN_KERNEL
     REGEX "^[ \t]*list\\(APPEND KERNEL_MD_SOURCES \\$\\{LFS_SOURCES\\}\\)")
set(LFS_IMAGE_DIR ${CMAKE_BINARY_DIR}/lfs-images)
set(LFS_IMAGE_TOOL ${CMAKE_SOURCE_DIR}/tools/lfs/mklfsimage)
set(LFS_MANIFEST_TREE ${CMAKE_SOURCE_DIR}/tools/ffs/tests/manifest_tree.py)
file(MAKE_DIRECTORY ${LFS_IMAGE_DIR})
add_custom_target(lfs-images ALL)

function(lfs_image name manifest)
  # DIR sub: the image goes to ${LFS_IMAGE_DIR}/sub, away from the ones the
  # tools' tests take every image of.
  cmake_parse_arguments(IMG "" "DIR" "" ${ARGN})
  set(out ${LFS_IMAGE_DIR}/${name})
  if(IMG_DIR)
    file(MAKE_DIRECTORY ${LFS_IMAGE_DIR}/${IMG_DIR})
    set(out ${LFS_IMAGE_DIR}/${IMG_DIR}/${name})
  endif()
  add_custom_command(OUTPUT ${out}.img ${out}.tree
    COMMAND ${Python3_EXECUTABLE} ${LFS_IMAGE_TOOL} -o ${out}.img
            --devsw ${CMAKE_SOURCE_DIR}/kern/subr_devsw.cpp ${IMG_UNPARSED_ARGUMENTS} ${manifest}
    COMMAND ${Python3_EXECUTABLE} ${LFS_MANIFEST_TREE} ${manifest}
            --devsw ${CMAKE_SOURCE_DIR}/kern/subr_devsw.cpp > ${out}.tree
    DEPENDS ${LFS_IMAGE_TOOL} ${LFS_MANIFEST_TREE} ${manifest} ${CMAKE_SOURCE_DIR}/kern/subr_devsw.cpp
    COMMENT "LFS image ${name}"
    VERBATIM)
  add_custom_target(lfsimg-${name} DEPENDS ${out}.img ${out}.tree)
  add_dependencies(lfs-images lfsimg-${name})
endfunction()

# Version 2 with the board's geometry (8 KiB blocks, 1 KiB fragments, 1 MiB
# segments); the same log filled to 60 % with dead copies for the cleaner;
# small 4 KiB blocks and segments, and segment 0 inside the label pad.
lfs_image(v2-8k1k ${FFS_STANDARD_MANIFEST} --segsize 1M --segments 12)
lfs_image(v2-8k1k-fill60 ${FFS_STANDARD_MANIFEST} --segsize 1M --segments 12 --fill 60 --fill-seed 3)
lfs_image(v2-4k-64k ${FFS_STANDARD_MANIFEST} --bsize 4096 --fsize 4096 --segsize 64K --segments 64)
lfs_image(v2-seg0-2 ${FFS_STANDARD_MANIFEST} --segsize 1M --segments 12 --seg0 2)
# Version 1 (sector addresses, mounted read-only) at the board's geometry.
lfs_image(v1-8k1k ${FFS_STANDARD_MANIFEST} --version 1 --segsize 1M --segments 12)
# The power-cut runs' scratch volume (tests/crash/crash.cmake): small
# segments, so the workload moves the log through several of them.
lfs_image(crash-lfs ${CMAKE_SOURCE_DIR}/tests/crash/scratch.manifest --segsize 128K --segments 64)

include(${CMAKE_SOURCE_DIR}/tools/lfs/tests/tests.cmake)
# The checker's own tests (tools/lfs/lfscheck.py), written apart from the builder.
include(${CMAKE_SOURCE_DIR}/tools/lfs/tests/lfscheck.cmake OPTIONAL)
