# Host programs of the Coda client (ctest prefix kernel.coda), one cmake
# file per layer under coda/tests/, each kept by the layer's owner;
# included from tests/host/tests.cmake.
foreach(layer chan fs ops)
  include(${CMAKE_CURRENT_LIST_DIR}/tests/${layer}.cmake OPTIONAL)
endforeach()
