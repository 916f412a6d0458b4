# The VGA display adapter; its firmware font is generated from Debian's
# psf-unifont into the build tree (tools/gen-vga-font.py).
set(EMU_VGA_FONT_SOURCE ${CMAKE_CURRENT_BINARY_DIR}/vga_font.cpp)
set(EMU_VGA_FONT_PSF /usr/share/consolefonts/Unifont-APL8x16.psf.gz)
set(EMU_VGA_FONT_DEPENDS ${PROJECT_SOURCE_DIR}/tools/gen-vga-font.py)
# A missing font is the script's to report (it names the package).
if(EXISTS ${EMU_VGA_FONT_PSF})
  list(APPEND EMU_VGA_FONT_DEPENDS ${EMU_VGA_FONT_PSF})
endif()
add_custom_command(OUTPUT ${EMU_VGA_FONT_SOURCE}
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/gen-vga-font.py --font ${EMU_VGA_FONT_PSF}
          ${EMU_VGA_FONT_SOURCE}
  DEPENDS ${EMU_VGA_FONT_DEPENDS}
  COMMENT "Generating the emulated VGA font" VERBATIM)
list(APPEND EMU_DEV_SOURCES dev/display/vga.cpp dev/display/vga_text.cpp ${EMU_VGA_FONT_SOURCE})
