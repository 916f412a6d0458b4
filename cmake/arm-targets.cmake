# Helpers for ARM executables.  Every ARM image is scanned after linking:
# the SA-110 is ARMv4, so a BX or any later instruction would trap there.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

function(sorvik_armv4_check target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/check-armv4.py
            --objdump ${CMAKE_OBJDUMP} $<TARGET_FILE:${target}>
    COMMENT "Checking ${target} for non-ARMv4 instructions"
    VERBATIM)
endfunction()

# A standalone user-mode ARM test program (runs under qemu-arm and under the
# emulator's user-mode harness).  Sources may be C or assembly.
function(sorvik_arm_program name)
  add_executable(${name} ${ARGN})
  target_compile_options(${name} PRIVATE
    $<$<COMPILE_LANGUAGE:C>:${SORVIK_ARMPROG_C_FLAGS}>
    $<$<COMPILE_LANGUAGE:ASM>:${SORVIK_KERNEL_ASM_FLAGS}>)
  target_link_options(${name} PRIVATE ${SORVIK_ARMPROG_LINK_FLAGS})
  target_link_libraries(${name} PRIVATE gcc)
  sorvik_armv4_check(${name})
endfunction()
