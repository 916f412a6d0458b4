# The peripheral board suites any parallel SCSI adapter runs on its bus,
# under strict caches: st on a tape image listed by tar afterwards
# (dev/scsipi/tests/st_board_check.py), cd on a two-session ISO made by
# xorriso and read whole through both switches (tools/tests/
# cd_board_check.py), uk by pass-through with its sense decoded by
# sg_decode_sense and the scsibus control device (dev/scsipi/tests/
# uk_board_check.py).
#   scsi_periph_boards(PREFIX ADAPTER [--reset] [--disk-opts=,KEY=VALUE...])
# adds PREFIXst, PREFIXcd and PREFIXuk for `--scsi ADAPTER`; --reset: the
# adapter resets its bus on SCBUSIORESET.
function(scsi_periph_boards prefix adapter)
  set(opts)
  set(reset)
  foreach(a ${ARGN})
    if(a STREQUAL "--reset")
      set(reset --reset)
    else()
      list(APPEND opts ${a})
    endif()
  endforeach()
  set(common --emu $<TARGET_FILE:sorvik-emu> --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik-test --adapter ${adapter}
             ${opts} --emu-option=--cache --emu-option=strict)
  add_test(NAME ${prefix}st
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/dev/scsipi/tests/st_board_check.py ${common})
  add_test(NAME ${prefix}cd
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/tests/cd_board_check.py ${common}
            --work ${CMAKE_BINARY_DIR}/scsi-periph/${prefix}cd)
  add_test(NAME ${prefix}uk
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/dev/scsipi/tests/uk_board_check.py ${common} ${reset})
  set_tests_properties(${prefix}st ${prefix}cd ${prefix}uk PROPERTIES LABELS ktest TIMEOUT 400)
endfunction()
