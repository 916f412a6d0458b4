# Registered beside the code; included from tests/host/tests.cmake.
# Host tests of the older-release calls (CTest prefix kernel.compat).
