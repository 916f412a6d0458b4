# The user-mode harness sorvik-emu-user: the CPU core on flat RAM with a few
# Linux system calls, for the differential CPU tests and the CPU benchmark.
if(NOT EMU_CPU_SOURCES)
  message(STATUS "emu/user: the CPU core has no sources yet; sorvik-emu-user not built")
  return()
endif()

add_library(emu_user STATIC user/user.cpp)
target_link_libraries(emu_user PUBLIC emu_core)
target_compile_options(emu_user PRIVATE ${EMU_WARNINGS} -O2)

add_executable(sorvik-emu-user user/main.cpp)
target_link_libraries(sorvik-emu-user PRIVATE emu_user)
target_compile_options(sorvik-emu-user PRIVATE ${EMU_WARNINGS} -O2)

emu_test(emu_user_test user/tests/user_test.cpp user/user.cpp)
