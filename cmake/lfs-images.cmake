# lfstools: the log-structured image builder's own tests. Build-time images
# for the host environment and the board follow here.
include(${CMAKE_SOURCE_DIR}/tools/lfs/tests/tests.cmake)
