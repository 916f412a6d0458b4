# The ext2 test environment: images made at build time by mke2fs -d
# (tools/ext2/mkext2image.py) and the host programs over them.  Every
# list that makes or uses them includes this file first.
#
# ext2_image(NAME SIZE MANIFEST [mke2fs options...]) makes, in
# ${EXT2_IMAGE_DIR}: NAME.img, NAME.tree (the listing the image's tree
# should give, as the readers' check compares it) and NAME.src/ (the tree
# itself, for tests that compare what they read with the source), and a
# target ext2img-NAME; every image also joins the target ext2-images.
include_guard(GLOBAL)
include(${CMAKE_SOURCE_DIR}/fs/tests/fsimg_env.cmake)

find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(EXT2_IMAGE_DIR ${CMAKE_BINARY_DIR}/ext2-images)
set(EXT2_IMAGE_TOOL ${CMAKE_SOURCE_DIR}/tools/ext2/mkext2image.py)
set(EXT2_TREE_MANIFEST ${CMAKE_SOURCE_DIR}/fs/ext2fs/tests/ext2_tree.manifest)
file(MAKE_DIRECTORY ${EXT2_IMAGE_DIR})
add_custom_target(ext2-images ALL)

function(ext2_image name size manifest)
  set(out ${EXT2_IMAGE_DIR}/${name})
  add_custom_command(OUTPUT ${out}.img ${out}.tree
    COMMAND ${Python3_EXECUTABLE} ${EXT2_IMAGE_TOOL} -o ${out}.img --size ${size} --src ${out}.src
            --tree ${out}.tree --devsw ${CMAKE_SOURCE_DIR}/kern/subr_devsw.cpp ${manifest} -- ${ARGN}
    DEPENDS ${EXT2_IMAGE_TOOL} ${manifest} ${CMAKE_SOURCE_DIR}/tools/ffs/tests/manifest_tree.py
            ${CMAKE_SOURCE_DIR}/kern/subr_devsw.cpp
    COMMENT "ext2 image ${name}"
    VERBATIM)
  add_custom_target(ext2img-${name} DEPENDS ${out}.img ${out}.tree)
  add_dependencies(ext2-images ext2img-${name})
endfunction()

# The three flavours the board writes to, and two layouts for the
# allocator: ten groups (backup copies in 0, 1, 3, 5, 7, 9) and two.
ext2_image(rev0-1k 8M ${EXT2_TREE_MANIFEST} -t ext2 -r 0 -b 1024)
ext2_image(rev1-2k 8M ${EXT2_TREE_MANIFEST} -t ext2 -r 1 -b 2048 -I 128 -O ^resize_inode,^dir_index)
ext2_image(default-4k 16M ${EXT2_TREE_MANIFEST} -t ext2 -T default -b 4096 -I 256)
ext2_image(sparse10 10M ${EXT2_TREE_MANIFEST} -t ext2 -b 1024 -g 1024)
ext2_image(tiny2 4M ${EXT2_TREE_MANIFEST} -t ext2 -b 1024 -g 2048)

# ext2_host_program(NAME SOURCES...) is a host test program (ctest prefix
# kernel.ext2fs) of those test sources over the fast file system's and
# ext2's kernel sources, the RAM disk and the host environment
# (fs/ext2fs/tests/ext2_host_env.h over fs/tests/fsimg_host_env.h), with
# the images built first.
function(ext2_host_program name)
  fsimg_host_program(${name} kernel.ext2fs ${EXT2FS_SOURCES} ${ARGN} fs/ext2fs/tests/ext2_host_env.cpp)
  target_compile_definitions(${name} PRIVATE EXT2_IMAGE_DIR="${EXT2_IMAGE_DIR}")
  add_dependencies(${name} ext2-images)
endfunction()
