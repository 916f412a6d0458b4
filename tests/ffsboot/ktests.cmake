# Registered beside the code; included from tests/ktest/tests.cmake.
# ---- quota: the quota calls on real roots, version-1 files on UFS1 and
# in-file-system quota files on UFS2: a user program sets limits and fills
# an ordinary user's; the host decodes the quota files left behind
# (tests/ffsboot/quota_board_check.py) and checks the image.
foreach(v 1 2)
  set(QUOTA_VERSION v${v})
  configure_file(${CMAKE_SOURCE_DIR}/tests/ffsboot/quota.manifest.in ${FFS_IMAGE_DIR}/quota-root-v${v}.manifest @ONLY)
endforeach()
root_image(${FFS_IMAGE_DIR}/quota-root-v1.img ${FFS_IMAGE_DIR}/quota-root-v1.manifest --format ufs1 --label
           --size 8M --bsize 4096 --fsize 512 --ncg 2 --seed 41 --fsmnt /)
root_image(${FFS_IMAGE_DIR}/quota-root-v2.img ${FFS_IMAGE_DIR}/quota-root-v2.manifest --format ufs2 --label
           --size 8M --bsize 8192 --fsize 1024 --ncg 2 --seed 42 --fsmnt / --quota2 both)
add_custom_target(quota-root-images ALL
                  DEPENDS ${FFS_IMAGE_DIR}/quota-root-v1.img ${FFS_IMAGE_DIR}/quota-root-v2.img)
foreach(v 1 2)
  add_test(NAME ktest.quota_root_v${v}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/ffsboot/quota_board_check.py
            --emu $<TARGET_FILE:sorvik-emu> --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik
            --image ${FFS_IMAGE_DIR}/quota-root-v${v}.img --work ${FFS_IMAGE_DIR}/quota-root-v${v}-run.img
            --version v${v} --decoder ${CMAKE_SOURCE_DIR}/tools/ffs/quota_decode.py
            --checker ${CMAKE_SOURCE_DIR}/tools/ffs/ffscheck.py)
  set_tests_properties(ktest.quota_root_v${v} PROPERTIES LABELS ktest TIMEOUT 300)
endforeach()
# ---- files of 4 GiB and more on FFS roots (UFS2 and UFS1): sparse writes,
# lseek, pread, st_size and statvfs on the board; the host reads the sizes
# and the data back with sleuthkit (tests/ffsboot/bigfile_board_check.py).
configure_file(${CMAKE_SOURCE_DIR}/tests/ffsboot/bigfile.manifest.in ${FFS_IMAGE_DIR}/bigfile-root.manifest @ONLY)
root_image(${FFS_IMAGE_DIR}/bigfile-root-ufs2.img ${FFS_IMAGE_DIR}/bigfile-root.manifest --format ufs2 --label
           --size 8M --bsize 8192 --fsize 1024 --ncg 2 --seed 43 --fsmnt /)
root_image(${FFS_IMAGE_DIR}/bigfile-root-ufs1.img ${FFS_IMAGE_DIR}/bigfile-root.manifest --format ufs1 --label
           --size 8M --bsize 4096 --fsize 512 --ncg 2 --seed 44 --fsmnt /)
add_custom_target(bigfile-root-images ALL
                  DEPENDS ${FFS_IMAGE_DIR}/bigfile-root-ufs2.img ${FFS_IMAGE_DIR}/bigfile-root-ufs1.img)
# ---- local-domain sockets on an FFS root with a tmpfs /tmp: descriptors
# and credentials between processes, the collector, identities, the pcb
# list; the host reads the name bound on the root back with sleuthkit
# (tests/ffsboot/unp_board_check.py).
configure_file(${CMAKE_SOURCE_DIR}/tests/ffsboot/unp.manifest.in ${FFS_IMAGE_DIR}/unp-root.manifest @ONLY)
root_image(${FFS_IMAGE_DIR}/unp-root.img ${FFS_IMAGE_DIR}/unp-root.manifest --format ufs2 --label --size 8M
           --bsize 8192 --fsize 1024 --ncg 2 --seed 45 --fsmnt /)
add_custom_target(unp-root-images ALL DEPENDS ${FFS_IMAGE_DIR}/unp-root.img)
add_test(NAME ktest.unp_root
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/ffsboot/unp_board_check.py
          --emu $<TARGET_FILE:sorvik-emu> --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik
          --image ${FFS_IMAGE_DIR}/unp-root.img --work ${FFS_IMAGE_DIR}/unp-root-run.img
          --checker ${CMAKE_SOURCE_DIR}/tools/ffs/ffscheck.py)
set_tests_properties(ktest.unp_root PROPERTIES LABELS ktest TIMEOUT 300)
