# CPU core unit tests (sanitized) and the interpreter micro-benchmark.
emu_test(emu_cpu_tests
  cpu/tests/cpu_cache_test.cpp
  cpu/tests/cpu_exec_test.cpp
  cpu/tests/cpu_mmu_test.cpp
  cpu/tests/cpu_run_test.cpp
)

add_executable(emu_cpu_bench cpu/tests/cpu_bench.cpp)
target_link_libraries(emu_cpu_bench PRIVATE emu_core)
target_compile_options(emu_cpu_bench PRIVATE ${EMU_WARNINGS} -O2)
