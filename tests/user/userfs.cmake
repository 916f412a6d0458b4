# The rows programs on the user-space file servers (the memory puffs server
# plain, under each mount flag, speaking the old layout and passing its data
# through to the fast file system; the Coda cache manager), each a pair of boots
# judged by tools/rows-compare.py, and the containers the Coda cache
# manager wrote read back from its disk after the halt
# (tests/user/userfs_check.py).  A kind is registered once the kernel
# passes it; until then it waits (and fails when run by hand).
ffs_image(userfs-cache.img ufs2 ${CMAKE_CURRENT_LIST_DIR}/userfs_cache.manifest --size 8M --bsize 8192
  --fsize 1024 --seed 94 --fsmnt /ffs)
set(USERFS_KINDS puffs old pass coda noname nocache allops wthrough ondemand fullpath ttl dotdot nometa)
set(USERFS_KINDS_WAITING)
foreach(kind ${USERFS_KINDS})
  add_test(NAME ktest.userfs_${kind}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/userfs_check.py --kind ${kind}
            --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --run-ktest ${KTEST_DIR}/run_ktest.py
            --native-dir ${CMAKE_BINARY_DIR}/tests --image ${FFS_IMAGE_DIR}/userfs-cache.img
            --dir ${CMAKE_CURRENT_BINARY_DIR}/userfs_${kind})
  set_tests_properties(ktest.userfs_${kind} PROPERTIES LABELS ktest TIMEOUT 1800)
endforeach()
# The cases with misbehaving servers and the cache manager's cases, one
# boot each (ktests user_rows.puffs_cases and user_rows.coda_cases;
# puffs_dying is the former's server killed under ten waiters and hostile
# server, coda_fuzz the latter's workload against a venus answering with
# seeded, bounded mutations), waiting likewise.
set(USERFS_CASES puffs_cases puffs_dying coda_cases coda_fuzz)
set(USERFS_CASES_WAITING)
set(USERFS_DISK --emu-option=--ide --emu-option=m5229 --emu-option=--disk
    --emu-option=${FFS_IMAGE_DIR}/userfs-cache.img,channel=0,drive=0,cow)
foreach(case ${USERFS_CASES})
  if(case STREQUAL "puffs_cases")
    set(args --pattern user_rows.puffs_cases userfs_cases)
  elseif(case STREQUAL "puffs_dying")
    set(args --pattern user_rows.puffs_cases userfs_cases userfs_dying)
  elseif(case STREQUAL "coda_cases")
    set(args ${USERFS_DISK} --pattern user_rows.coda_cases userfs_codacases)
  else()
    set(args ${USERFS_DISK} --pattern user_rows.coda_cases userfs_codacases userfs_codafuzz)
  endif()
  add_test(NAME ktest.userfs_${case}
    COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE}
            --emu-option=--cache --emu-option=strict ${args})
  set_tests_properties(ktest.userfs_${case} PROPERTIES LABELS ktest TIMEOUT 900)
endforeach()
