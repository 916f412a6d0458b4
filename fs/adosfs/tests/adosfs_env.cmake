# The Amiga test environment: images made at build time by
# tools/adf/mkadfimage.py and the host programs over them.
#
# adf_image(NAME MANIFEST [mkadfimage options...]) makes
# ${ADF_IMAGE_DIR}/NAME.adf and a target adfimg-NAME; every image also
# joins the target adf-images.
include_guard(GLOBAL)

find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(ADF_IMAGE_DIR ${CMAKE_BINARY_DIR}/adf-images)
set(ADF_IMAGE_TOOL ${CMAKE_SOURCE_DIR}/tools/adf/mkadfimage.py)
set(ADF_TREE_MANIFEST ${CMAKE_SOURCE_DIR}/fs/adosfs/tests/adosfs_tree.manifest)
set(ADF_EMPTY_MANIFEST ${CMAKE_SOURCE_DIR}/fs/adosfs/tests/adosfs_empty.manifest)
file(MAKE_DIRECTORY ${ADF_IMAGE_DIR})
add_custom_target(adf-images ALL)

function(adf_image name manifest)
  set(out ${ADF_IMAGE_DIR}/${name}.adf)
  add_custom_command(OUTPUT ${out}
    COMMAND ${Python3_EXECUTABLE} ${ADF_IMAGE_TOOL} -o ${out} ${ARGN} ${manifest}
    DEPENDS ${ADF_IMAGE_TOOL} ${manifest} ${CMAKE_SOURCE_DIR}/tools/ffs/tests/manifest_tree.py
    COMMENT "Amiga image ${name}"
    VERBATIM)
  add_custom_target(adfimg-${name} DEPENDS ${out})
  add_dependencies(adf-images adfimg-${name})
endfunction()

# Floppies of the old, fast and international fast variants; a partition
# of 1024-byte blocks with four reserved; the empty floppy (the free
# count) and a volume whose bitmap needs an extension block.
adf_image(ofs ${ADF_TREE_MANIFEST})
adf_image(ffs ${ADF_TREE_MANIFEST} --ffs)
adf_image(intl ${ADF_TREE_MANIFEST} --ffs --intl)
adf_image(part ${ADF_TREE_MANIFEST} --ffs --bsize 1024 --reserved 4 --blocks 4000)
adf_image(empty ${ADF_EMPTY_MANIFEST} --ffs)
adf_image(bmext ${ADF_EMPTY_MANIFEST} --ffs --blocks 110000)

# adosfs_host_program(NAME SOURCES...) is a host test program (ctest
# prefix kernel.adosfs) of those test sources over the fast file system's
# and the Amiga file system's kernel sources, the RAM disk and the host
# environment (fs/adosfs/tests/adosfs_host_env.h), the images built first.
function(adosfs_host_program name)
  kernel_host_program(${name} kernel.adosfs "${HOST_KERNEL_SOURCES}"
    ${FFS_SOURCES} ${ADOSFS_SOURCES} ${ARGN}
    ufs/tests/ramdisk.cpp ufs/tests/ffs_host_env.cpp ufs/tests/ffs_host_pager.cpp
    fs/adosfs/tests/adosfs_host_env.cpp
    vfs/vfs_bio.cpp vfs/miscfs/genfs/genfs_io.cpp
    lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
    arch/arm/tests/trap_host_env.cpp)
  target_compile_definitions(${name} PRIVATE ADF_IMAGE_DIR="${ADF_IMAGE_DIR}")
  add_dependencies(${name} adf-images)
endfunction()
