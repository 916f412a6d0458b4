# The form driver's benchmark programs (ARM build; tools/bench-kernel.sh
# runs them under sorvik-emu-user): each operation through the driver and
# as the fixture's calls alone.
set(FORM_BENCH_SOURCES ${CMAKE_SOURCE_DIR}/lib/form/bench/form_bench.c ${CMAKE_SOURCE_DIR}/lib/form/driver.c
    ${CMAKE_SOURCE_DIR}/lib/form/tests/form_fixture.c
    ${CMAKE_SOURCE_DIR}/tests/cpu-arm/rt/start.S ${CMAKE_SOURCE_DIR}/tests/cpu-arm/rt/rt.c)
foreach(op char:1 field:2)
  string(REPLACE ":" ";" op ${op})
  list(GET op 0 name)
  list(GET op 1 number)
  foreach(variant driver:0 fixture:1)
    string(REPLACE ":" ";" variant ${variant})
    list(GET variant 0 vname)
    list(GET variant 1 only)
    sorvik_arm_program(form-bench-${name}-${vname} ${FORM_BENCH_SOURCES})
    target_include_directories(form-bench-${name}-${vname} PRIVATE ${CMAKE_SOURCE_DIR}/lib/form/bench/include
      ${CMAKE_SOURCE_DIR}/lib/form ${CMAKE_SOURCE_DIR}/lib/form/tests ${CMAKE_SOURCE_DIR}/tests/cpu-arm)
    target_compile_definitions(form-bench-${name}-${vname} PRIVATE OP=${number} FIXTURE_ONLY=${only})
  endforeach()
endforeach()
