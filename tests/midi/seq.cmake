# The sequencer run: a tune from a midicsv fixture played by a user program
# through the sequencer, the synthesizer layer and the FM driver to the
# SoundBlaster card's OPL3 under strict caches; the chip's register log is
# held to the notes csvmidi and midicsv make of the fixture.
set(SEQ_RUN_DIR ${CMAKE_BINARY_DIR}/ufs-images)
configure_file(${CMAKE_CURRENT_LIST_DIR}/seq.manifest.in ${SEQ_RUN_DIR}/seq.manifest @ONLY)
root_image(${SEQ_RUN_DIR}/seq.img ${SEQ_RUN_DIR}/seq.manifest
           --format ufs2 --label --size 4M --bsize 8192 --fsize 1024 --seed 23 --fsmnt /)
add_custom_target(seq-image ALL DEPENDS ${SEQ_RUN_DIR}/seq.img)
# The SB16's OPL3 (both banks, OPL3 timing) and the SB 2.0's OPL2.
foreach(card "opl3;model=16,opl=opl3" "opl2;model=2.0,opl=opl2")
  list(GET card 0 name)
  list(GET card 1 keys)
  add_test(NAME kernel.midi.board_seq_play_${name}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/seq_board_check.py --emu $<TARGET_FILE:sorvik-emu>
            --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik --image ${SEQ_RUN_DIR}/seq.img
            --work ${SEQ_RUN_DIR}/seq-${name}-run.img --card ${keys})
  set_tests_properties(kernel.midi.board_seq_play_${name} PROPERTIES LABELS kernel TIMEOUT 300)
endforeach()
# The records the user program plays are the fixture's.
add_test(NAME kernel.midi.seq_tune_records_current
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/dev/tests/seq_tune.py check
          ${CMAKE_SOURCE_DIR}/tests/user/seq_tune_records.h)
