# The display boots: the production kernel with the VGA adapter, its init
# tests/user/display_board.c, snapshots of the adapter judged by
# tests/display/display_board_check.py.  The font it loads is the first 256
# glyphs of Debian's psf-unifont (the emulator's build needs it too).
set(DISPLAY_FONT_PSF /usr/share/consolefonts/Unifont-APL8x16.psf.gz)
set(DISPLAY_FONT_RAW ${FFSBOOT_DIR}/display-font.raw)
configure_file(${CMAKE_CURRENT_LIST_DIR}/display.manifest.in ${FFSBOOT_DIR}/display.manifest @ONLY)
add_custom_command(OUTPUT ${DISPLAY_FONT_RAW}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/display_font.py --font ${DISPLAY_FONT_PSF} ${DISPLAY_FONT_RAW}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/display_font.py ${DISPLAY_FONT_PSF}
  VERBATIM)
root_image(${FFSBOOT_DIR}/display.img ${FFSBOOT_DIR}/display.manifest --format ufs2 --label --size 8M
           --bsize 8192 --fsize 1024 --seed 23 --fsmnt /)
add_custom_target(display-image ALL DEPENDS ${FFSBOOT_DIR}/display.img)
find_program(DISPLAY_ARM_NM arm-none-eabi-nm REQUIRED)
foreach(case screens mono quirk onefont console)
  add_test(NAME kernel.display.${case}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/display_board_check.py --case ${case}
            --emu $<TARGET_FILE:sorvik-emu> --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik
            --image ${FFSBOOT_DIR}/display.img --work ${FFSBOOT_DIR}/display-${case}-run.img
            --program ${SORVIK_ARM_BINARY_DIR}/tests/user/user-display-board --nm ${DISPLAY_ARM_NM}
            --font ${DISPLAY_FONT_RAW})
  set_tests_properties(kernel.display.${case} PROPERTIES LABELS kernel TIMEOUT 300)
endforeach()
