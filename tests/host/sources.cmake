# Registered beside the code; included from cmake/kernel-sources.cmake.
list(APPEND HOST_ONLY_TESTS tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp)
