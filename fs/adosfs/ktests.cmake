# Registered beside the code; included from tests/ktest/tests.cmake.
# The Amiga volumes on the board (fs/adosfs/tests/adosfs_board_test.cpp):
# one boot an image of the host tests' tree on wd0 (copy-on-write, so it
# stays as built), under strict caches; the partitioned one with its
# geometry from a partition entry, the others from a floppy-typed label.
include(${CMAKE_CURRENT_LIST_DIR}/tests/adosfs_env.cmake)
foreach(volume read-ofs read-ffs read-intl read-part)
  string(REPLACE "read-" "" name ${volume})
  set(words adosfs_board)
  if(volume STREQUAL "read-part")
    list(APPEND words adosfs_part)
  endif()
  add_test(NAME ktest.adosfs.board_${name}
    COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
            --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "adosfs_board.*" --budget 4G --timeout 200
            --emu-option=--ide --emu-option=m5229 --emu-option=--cache --emu-option=strict
            --emu-option=--disk --emu-option=${ADOSFS_IMAGE_DIR}/${volume}.img,channel=0,drive=0,cow ${words})
  set_tests_properties(ktest.adosfs.board_${name} PROPERTIES LABELS ktest TIMEOUT 300)
endforeach()
# The readers' check of the Amiga volumes on the board (rigfs).
include(${CMAKE_CURRENT_LIST_DIR}/tests/rig.ktests.cmake OPTIONAL)
