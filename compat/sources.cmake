# Registered beside the code; included from cmake/kernel-sources.cmake.
# The system calls of earlier releases and their record layouts, with the
# hooks other subsystems call for old requests (compat/common).
# The time, timer, wait and event calls in the 32-bit time layouts.
list(APPEND KERNEL_MI_SOURCES compat/common/kern_time_compat.cpp)
# Emulation roots, interpreter variants, flag tables, the offset report.
list(APPEND KERNEL_MI_SOURCES compat/common/compat_util.cpp)
# The old signal calls and the converters of the old signal sets and actions.
list(APPEND KERNEL_MI_SOURCES compat/common/kern_sig_compat.cpp)
# The emulation root and interpreter lookups on the board (test image).
list(APPEND KERNEL_TARGET_TEST_SOURCES compat/tests/compat_util_board_test.cpp)
