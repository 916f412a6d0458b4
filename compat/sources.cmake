# Registered beside the code; included from cmake/kernel-sources.cmake.
# The system calls of earlier releases and their record layouts, with the
# hooks other subsystems call for old requests (compat/common).
# The old signal calls and the converters of the old signal sets and actions.
list(APPEND KERNEL_MI_SOURCES compat/common/kern_sig_compat.cpp)
