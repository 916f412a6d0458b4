# The rows programs on the user-space file servers, each a pair of boots
# judged by tools/rows-compare.py, and the containers the Coda cache
# manager wrote read back from its disk after the halt
# (tests/user/userfs_check.py).  A kind is registered once the kernel
# passes it; until then it waits (and fails when run by hand).
ffs_image(userfs-cache.img ufs2 ${CMAKE_CURRENT_LIST_DIR}/userfs_cache.manifest --size 8M --bsize 8192
  --fsize 1024 --seed 94 --fsmnt /ffs)
set(USERFS_KINDS)
set(USERFS_KINDS_WAITING puffs old pass coda)
foreach(kind ${USERFS_KINDS})
  add_test(NAME ktest.userfs_${kind}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/userfs_check.py --kind ${kind}
            --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --run-ktest ${KTEST_DIR}/run_ktest.py
            --native-dir ${CMAKE_BINARY_DIR}/tests --image ${FFS_IMAGE_DIR}/userfs-cache.img
            --dir ${CMAKE_CURRENT_BINARY_DIR}/userfs_${kind})
  set_tests_properties(ktest.userfs_${kind} PROPERTIES LABELS ktest TIMEOUT 1800)
endforeach()
# The cases with misbehaving servers and the cache manager's cases, one
# boot each (ktests user_rows.puffs_cases and user_rows.coda_cases),
# waiting likewise.
set(USERFS_CASES)
set(USERFS_CASES_WAITING puffs_cases coda_cases)
foreach(case ${USERFS_CASES})
  set(word userfs_cases)
  set(disk)
  if(case STREQUAL "coda_cases")
    set(word userfs_codacases)
    set(disk --emu-option=--ide --emu-option=m5229 --emu-option=--disk
             --emu-option=${FFS_IMAGE_DIR}/userfs-cache.img,channel=0,drive=0,cow)
  endif()
  add_test(NAME ktest.userfs_${case}
    COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE}
            --emu-option=--cache --emu-option=strict ${disk} --pattern user_rows.${case} ${word})
  set_tests_properties(ktest.userfs_${case} PROPERTIES LABELS ktest TIMEOUT 900)
endforeach()
