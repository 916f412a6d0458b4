# The FAT test environment: images made at build time by
# tools/fat/mkfatimage.py (mkfs.fat and mcopy over a manifest's tree) and
# the host programs over them (fs/msdosfs/tests/msdosfs_host_env.h).
#
# msdosfs_image(NAME SIZE MANIFEST [FIX "fatfix options"] [SHORT_ONLY]
# [mkfs.fat options...]) makes, in
# ${MSDOSFS_IMAGE_DIR}: NAME.img, NAME.tree (the listing the tree should
# give; SHORT_ONLY: to a mount that reads short names alone) and
# NAME.src/; target msdosfsimg-NAME, and every image joins
# msdosfs-images.
include_guard(GLOBAL)
include(${CMAKE_SOURCE_DIR}/fs/tests/fsimg_env.cmake)

find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(MSDOSFS_IMAGE_DIR ${CMAKE_BINARY_DIR}/msdosfs-images)
set(MSDOSFS_IMAGE_TOOL ${CMAKE_SOURCE_DIR}/tools/fat/mkfatimage.py)
set(MSDOSFS_TREE_MANIFEST ${CMAKE_SOURCE_DIR}/fs/msdosfs/tests/msdosfs_tree.manifest)
set(MSDOSFS_SHORT_MANIFEST ${CMAKE_SOURCE_DIR}/fs/msdosfs/tests/msdosfs_short.manifest)
file(MAKE_DIRECTORY ${MSDOSFS_IMAGE_DIR})
add_custom_target(msdosfs-images ALL)

function(msdosfs_image name size manifest)
  cmake_parse_arguments(IMG "SHORT_ONLY" "FIX" "" ${ARGN})
  set(out ${MSDOSFS_IMAGE_DIR}/${name})
  set(fix)
  if(IMG_FIX)
    set(fix "--fix=${IMG_FIX}")
  endif()
  if(IMG_SHORT_ONLY)
    list(APPEND fix --short-only)
  endif()
  add_custom_command(OUTPUT ${out}.img ${out}.tree
    COMMAND ${Python3_EXECUTABLE} ${MSDOSFS_IMAGE_TOOL} -o ${out}.img --size ${size} --src ${out}.src
            --tree ${out}.tree ${fix} ${manifest} -- ${IMG_UNPARSED_ARGUMENTS}
    DEPENDS ${MSDOSFS_IMAGE_TOOL} ${manifest} ${CMAKE_SOURCE_DIR}/tools/ffs/tests/manifest_tree.py
            ${CMAKE_SOURCE_DIR}/tools/fat/fatfix.py
            ${CMAKE_SOURCE_DIR}/tools/ext2/mkext2image.py
    COMMENT "FAT image ${name}"
    VERBATIM)
  add_custom_target(msdosfsimg-${name} DEPENDS ${out}.img ${out}.tree)
  add_dependencies(msdosfs-images msdosfsimg-${name})
endfunction()

# FAT12, 16 and 32 at 512-byte and 4 KiB clusters (FAT32 needs 65525
# clusters: 260 MiB at 4 KiB, mostly holes), one FAT and two, and the
# Atari variant (GEMDOS: 1024-byte logical sectors at this size).  FAT32
# images carry the FSInfo trail signature mkfs.fat leaves out; the
# unmirrored one has copy 1 active.
msdosfs_image(fat12-512 1440K ${MSDOSFS_TREE_MANIFEST} -F 12 -s 1)
msdosfs_image(fat12-4k 8M ${MSDOSFS_TREE_MANIFEST} -F 12 -s 8)
msdosfs_image(fat16-512 16M ${MSDOSFS_TREE_MANIFEST} -F 16 -s 1)
msdosfs_image(fat16-4k-1fat 32M ${MSDOSFS_TREE_MANIFEST} -F 16 -s 8 -f 1)
msdosfs_image(fat32-512 40M ${MSDOSFS_TREE_MANIFEST} FIX --fsinfo-trail -F 32 -s 1)
msdosfs_image(fat32-4k 260M ${MSDOSFS_TREE_MANIFEST} FIX --fsinfo-trail -F 32 -s 8)
msdosfs_image(fat32-unmirrored 40M ${MSDOSFS_TREE_MANIFEST} FIX "--fsinfo-trail --extflags 0x81" -F 32 -s 1)
msdosfs_image(gemdos 32M ${MSDOSFS_SHORT_MANIFEST} SHORT_ONLY -A)

# msdosfs_host_program(NAME SOURCES...) is a host test program (ctest
# prefix kernel.msdosfs) of those sources over the FAT kernel sources, the
# RAM disk and the image environment, with the images built first.
function(msdosfs_host_program name)
  fsimg_host_program(${name} kernel.msdosfs ${MSDOSFS_SOURCES} ${ARGN} fs/msdosfs/tests/msdosfs_host_env.cpp)
  target_compile_definitions(${name} PRIVATE MSDOSFS_IMAGE_DIR="${MSDOSFS_IMAGE_DIR}"
    FAT_FIXER="${CMAKE_SOURCE_DIR}/tools/fat/fatfix.py")
  add_dependencies(${name} msdosfs-images)
endfunction()
