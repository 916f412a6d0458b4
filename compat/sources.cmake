# Registered beside the code; included from cmake/kernel-sources.cmake.
# The system calls of earlier releases and their record layouts, with the
# hooks other subsystems call for old requests (compat/common).
