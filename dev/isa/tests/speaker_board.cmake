# The speaker runs: the music device, the tone requests, the console's bell
# and a joystick reading on the board, judged by the emulator's speaker log,
# the WAV's frequency (sox) and the game port's axes.
set(SPKR_RUN_DIR ${CMAKE_BINARY_DIR}/ufs-images)
configure_file(${CMAKE_CURRENT_LIST_DIR}/speaker.manifest.in ${SPKR_RUN_DIR}/speaker.manifest @ONLY)
root_image(${SPKR_RUN_DIR}/speaker.img ${SPKR_RUN_DIR}/speaker.manifest
           --format ufs2 --label --size 4M --bsize 8192 --fsize 1024 --seed 23 --fsmnt /)
add_custom_target(speaker-image ALL DEPENDS ${SPKR_RUN_DIR}/speaker.img)
foreach(case speaker vga-bell)
  add_test(NAME kernel.audio.board_${case}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/speaker_board_check.py --emu $<TARGET_FILE:sorvik-emu>
            --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik --image ${SPKR_RUN_DIR}/speaker.img
            --work ${SPKR_RUN_DIR}/speaker-${case}-run.img --case ${case})
  set_tests_properties(kernel.audio.board_${case} PROPERTIES LABELS kernel TIMEOUT 300)
endforeach()
