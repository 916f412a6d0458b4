# The Amiga test environment: images made at build time by
# tools/adf/mkadfimage.py, their listings by tools/ffs/tests/
# manifest_tree.py, and the host programs over them (fs/adosfs/tests/
# adosfs_host_env.h).
#
# adosfs_image(NAME MANIFEST [mkadfimage options...]) makes, in
# ${ADOSFS_IMAGE_DIR}: NAME.img and NAME.tree; target adosfsimg-NAME, and
# every image joins adosfs-images.
include_guard(GLOBAL)
include(${CMAKE_SOURCE_DIR}/fs/tests/fsimg_env.cmake)

find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(ADOSFS_IMAGE_DIR ${CMAKE_BINARY_DIR}/adosfs-images)
set(ADOSFS_IMAGE_TOOL ${CMAKE_SOURCE_DIR}/tools/adf/mkadfimage.py)
set(ADOSFS_TREE_MANIFEST ${CMAKE_SOURCE_DIR}/fs/adosfs/tests/adosfs_tree.manifest)
set(ADOSFS_LISTER ${CMAKE_SOURCE_DIR}/tools/ffs/tests/manifest_tree.py)
file(MAKE_DIRECTORY ${ADOSFS_IMAGE_DIR})
add_custom_target(adosfs-images ALL)

function(adosfs_image name manifest)
  set(out ${ADOSFS_IMAGE_DIR}/${name})
  add_custom_command(OUTPUT ${out}.img ${out}.tree
    COMMAND ${Python3_EXECUTABLE} ${ADOSFS_IMAGE_TOOL} -o ${out}.img ${ARGN} ${manifest}
    COMMAND ${Python3_EXECUTABLE} ${ADOSFS_LISTER} ${manifest} > ${out}.tree
    DEPENDS ${ADOSFS_IMAGE_TOOL} ${ADOSFS_LISTER} ${manifest}
    COMMENT "Amiga image ${name}"
    VERBATIM)
  add_custom_target(adosfsimg-${name} DEPENDS ${out}.img ${out}.tree)
  add_dependencies(adosfs-images adosfsimg-${name})
endfunction()

# Floppies of the old and the fast variant, international names, and a
# hard-disk sized fast volume with bitmap extension blocks.
adosfs_image(ofs ${ADOSFS_TREE_MANIFEST} --blocks 1760)
adosfs_image(ffs ${ADOSFS_TREE_MANIFEST} --blocks 1760 --ffs)
adosfs_image(intl ${ADOSFS_TREE_MANIFEST} --blocks 1760 --ffs --intl)
adosfs_image(ffs-big ${ADOSFS_TREE_MANIFEST} --blocks 120000 --ffs)

# The mount and read tests' own (fs/adosfs/tests/adosfs_read.manifest:
# names sharing a hash chain, a file of two extension blocks, links):
# each variant as a floppy, a partition of 1024-byte blocks with four
# reserved; and the empty floppy and large volume the free counts need.
set(ADOSFS_READ_MANIFEST ${CMAKE_SOURCE_DIR}/fs/adosfs/tests/adosfs_read.manifest)
set(ADOSFS_EMPTY_MANIFEST ${CMAKE_SOURCE_DIR}/fs/adosfs/tests/adosfs_empty.manifest)
adosfs_image(read-ofs ${ADOSFS_READ_MANIFEST})
adosfs_image(read-ffs ${ADOSFS_READ_MANIFEST} --ffs)
adosfs_image(read-intl ${ADOSFS_READ_MANIFEST} --ffs --intl)
adosfs_image(read-part ${ADOSFS_READ_MANIFEST} --ffs --bsize 1024 --reserved 4 --blocks 4000)
adosfs_image(empty ${ADOSFS_EMPTY_MANIFEST} --ffs)
adosfs_image(empty-big ${ADOSFS_EMPTY_MANIFEST} --ffs --blocks 110000)

# adosfs_host_program(NAME SOURCES...) is a host test program (ctest
# prefix kernel.adosfs) of those sources over the Amiga kernel sources,
# the RAM disk and the image environment, with the images built first.
function(adosfs_host_program name)
  fsimg_host_program(${name} kernel.adosfs ${ADOSFS_SOURCES} ${ARGN} fs/adosfs/tests/adosfs_host_env.cpp)
  target_compile_definitions(${name} PRIVATE ADOSFS_IMAGE_DIR="${ADOSFS_IMAGE_DIR}"
    ADF_CHECKER="${CMAKE_SOURCE_DIR}/tools/adf/adfcheck.py")
  add_dependencies(${name} adosfs-images)
endfunction()
