# The printer runs: the kernel's parallel port driver printing through the
# emulator's printer from a user program, compared byte for byte with what
# it printed, with the printer off line for a while, never ready, and
# never acknowledging.
set(LPT_RUN_DIR ${CMAKE_BINARY_DIR}/ufs-images)
configure_file(${CMAKE_CURRENT_LIST_DIR}/lpt.manifest.in ${LPT_RUN_DIR}/lpt.manifest @ONLY)
root_image(${LPT_RUN_DIR}/lpt.img ${LPT_RUN_DIR}/lpt.manifest
           --format ufs2 --label --size 4M --bsize 8192 --fsize 1024 --seed 19 --fsmnt /)
add_custom_target(lpt-image ALL DEPENDS ${LPT_RUN_DIR}/lpt.img)
foreach(case normal offline never-ready no-ack)
  add_test(NAME kernel.lpt.board_${case}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/lpt_board_check.py --emu $<TARGET_FILE:sorvik-emu>
            --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik --image ${LPT_RUN_DIR}/lpt.img
            --work ${LPT_RUN_DIR}/lpt-${case}-run.img --case ${case})
  set_tests_properties(kernel.lpt.board_${case} PROPERTIES LABELS kernel TIMEOUT 300)
endforeach()
