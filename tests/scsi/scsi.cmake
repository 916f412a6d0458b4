# Board suites of the parallel SCSI adapters, one file per adapter.
include(${CMAKE_CURRENT_LIST_DIR}/periph.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/ahc.cmake OPTIONAL)
include(${CMAKE_CURRENT_LIST_DIR}/adv.cmake OPTIONAL)
include(${CMAKE_CURRENT_LIST_DIR}/iha.cmake OPTIONAL)
include(${CMAKE_CURRENT_LIST_DIR}/pcscp.cmake OPTIONAL)
include(${CMAKE_CURRENT_LIST_DIR}/siop.cmake OPTIONAL)
