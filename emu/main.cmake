# The sorvik-emu program.
add_executable(sorvik-emu ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
target_link_libraries(sorvik-emu PRIVATE emu_core)
target_compile_options(sorvik-emu PRIVATE ${EMU_WARNINGS} -O2)
