# ARM build: the kernel variant sorvik-miniroot, whose root is a fast file
# system image linked into it (ufs/mfs/mfs_miniroot.S) and served from
# memory by the memory file system; the board's early code finds it.  The
# image is made here with the host build's image builder.
if(NOT SORVIK_MKFFSIMAGE)
  return()
endif()
set(MINIROOT_DIR ${CMAKE_BINARY_DIR}/miniroot)
file(MAKE_DIRECTORY ${MINIROOT_DIR})
set(MINIROOT_INIT ${CMAKE_BINARY_DIR}/tests/user/user-init)
configure_file(${CMAKE_SOURCE_DIR}/ufs/mfs/tests/miniroot.manifest.in ${MINIROOT_DIR}/miniroot.manifest @ONLY)
add_custom_command(OUTPUT ${MINIROOT_DIR}/miniroot.img
  COMMAND ${SORVIK_MKFFSIMAGE} -o ${MINIROOT_DIR}/miniroot.img --format ufs1
          --devsw ${CMAKE_SOURCE_DIR}/kern/subr_devsw.cpp --size 1M --bsize 4096 --fsize 512 --ncg 1 --seed 61
          --fsmnt / ${MINIROOT_DIR}/miniroot.manifest
  DEPENDS ${SORVIK_MKFFSIMAGE} ${MINIROOT_DIR}/miniroot.manifest ${CMAKE_SOURCE_DIR}/kern/subr_devsw.cpp user-init
  COMMENT "Miniroot image"
  VERBATIM)
set_source_files_properties(${CMAKE_SOURCE_DIR}/ufs/mfs/mfs_miniroot.S PROPERTIES
  COMPILE_DEFINITIONS "MFS_MINIROOT_IMAGE=\"${MINIROOT_DIR}/miniroot.img\""
  OBJECT_DEPENDS ${MINIROOT_DIR}/miniroot.img)
set(KERNEL_SYMTAB_SIZE_sorvik-miniroot ${KERNEL_SYMTAB_SIZE_sorvik})
kernel_image(sorvik-miniroot kernel_common kern/init_main.cpp kern/ktest_none.cpp ${KERNEL_IOCONF}
             ufs/mfs/mfs_miniroot.S)
