set(EMU_CPU_SOURCES
  cpu/cpu.cpp
  cpu/cache.cpp
  cpu/cp15.cpp
  cpu/decode.cpp
  cpu/exec_dp.cpp
  cpu/exec_mem.cpp
  cpu/exec_sys.cpp
  cpu/jit.cpp
  cpu/mmu.cpp
)

# The interpreter is the emulator's hot loop: -O3 for it in the optimised
# library (the sanitized one keeps its own level).
set_source_files_properties(${EMU_CPU_SOURCES} PROPERTIES COMPILE_OPTIONS
  "$<$<STREQUAL:$<TARGET_PROPERTY:NAME>,emu_core>:-O3>")
