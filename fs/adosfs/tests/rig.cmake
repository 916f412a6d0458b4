# The readers' check of the Amiga file system: its own images, made by
# tools/adf/mkadfimage.py with the listing tools/ffs/tests/manifest_tree.py
# gives their manifest, mounted through the image environment
# (fs/adosfs/tests/adosfs_rig_env.h over fs/tests/fsimg_host_env.h) and
# walked against that listing, unadf's and tools/adf/adfcheck.py's.
#
# adosfs_rig_image(NAME MANIFEST [mkadfimage options...]) makes, in
# ${ADOSFS_RIG_IMAGE_DIR}: NAME.img and NAME.tree; target adosfsrig-NAME,
# and every image joins adosfs-rig-images.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(ADOSFS_RIG_IMAGE_DIR ${CMAKE_BINARY_DIR}/adosfs-rig-images)
set(ADOSFS_RIG_MANIFEST ${CMAKE_SOURCE_DIR}/fs/adosfs/tests/adosfs_rig.manifest)
set(ADOSFS_LISTER ${CMAKE_SOURCE_DIR}/tools/ffs/tests/manifest_tree.py)
file(MAKE_DIRECTORY ${ADOSFS_RIG_IMAGE_DIR})
add_custom_target(adosfs-rig-images ALL)

function(adosfs_rig_image name manifest)
  set(out ${ADOSFS_RIG_IMAGE_DIR}/${name})
  add_custom_command(OUTPUT ${out}.img ${out}.tree
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/adf/mkadfimage.py -o ${out}.img ${ARGN} ${manifest}
    COMMAND ${Python3_EXECUTABLE} ${ADOSFS_LISTER} ${manifest} > ${out}.tree
    DEPENDS ${CMAKE_SOURCE_DIR}/tools/adf/mkadfimage.py ${ADOSFS_LISTER} ${manifest}
    COMMENT "Amiga image ${name}"
    VERBATIM)
  add_custom_target(adosfsrig-${name} DEPENDS ${out}.img ${out}.tree)
  add_dependencies(adosfs-rig-images adosfsrig-${name})
endfunction()

# Floppies of the old and the fast variant, international names, and a
# hard-disk sized fast volume with bitmap extension blocks.
adosfs_rig_image(ofs ${ADOSFS_RIG_MANIFEST} --blocks 1760)
adosfs_rig_image(ffs ${ADOSFS_RIG_MANIFEST} --blocks 1760 --ffs)
adosfs_rig_image(intl ${ADOSFS_RIG_MANIFEST} --blocks 1760 --ffs --intl)
adosfs_rig_image(ffs-big ${ADOSFS_RIG_MANIFEST} --blocks 120000 --ffs)

kernel_host_program(adosfs_rig_host_tests kernel.adosfs "${HOST_KERNEL_SOURCES}"
  ${FFS_SOURCES} ${ADOSFS_SOURCES} fs/adosfs/tests/adosfs_rig_host_test.cpp
  ufs/tests/ramdisk.cpp ufs/tests/ffs_host_env.cpp ufs/tests/ffs_host_pager.cpp
  fs/tests/fsimg_host_env.cpp fs/adosfs/tests/adosfs_rig_env.cpp
  vfs/vfs_bio.cpp vfs/miscfs/genfs/genfs_io.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
target_compile_definitions(adosfs_rig_host_tests PRIVATE
  ADOSFS_RIG_IMAGE_DIR="${ADOSFS_RIG_IMAGE_DIR}" FFS_IMAGE_DIR="${CMAKE_BINARY_DIR}/ufs-images"
  FFS_CHECKER="${CMAKE_SOURCE_DIR}/tools/ffs/ffscheck.py" PYTHON3="${Python3_EXECUTABLE}"
  ADF_CHECKER="${CMAKE_SOURCE_DIR}/tools/adf/adfcheck.py")
add_dependencies(adosfs_rig_host_tests adosfs-rig-images)

# The independent checker (tools/adf/adfcheck.py, written from the format
# apart from the image builder): every image passes and lists as its
# manifest, every spoiling of its table is found.
add_test(NAME adf_tools.adfcheck
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/adf/tests/adfcheck_test.py --images ${ADOSFS_RIG_IMAGE_DIR})
set_tests_properties(adf_tools.adfcheck PROPERTIES LABELS kernel TIMEOUT 120)
