# cmake -DPROBES="dir:target;..." -P warning_probe_run.cmake
# Each probe target must fail to build, stopped by its unused variable
# turned into an error.
foreach(probe IN LISTS PROBES)
  string(REPLACE ":" ";" parts ${probe})
  list(GET parts 0 dir)
  list(GET parts 1 target)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${dir} --target ${target}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(rc EQUAL 0)
    message(SEND_ERROR "${target}: a warning did not stop the build")
  elseif(NOT out MATCHES "unused variable [^ ]*unused_by_design[^ ]* \\[-Werror=unused-variable\\]")
    message(SEND_ERROR "${target}: failed, but not on the probe's warning:\n${out}")
  else()
    message(STATUS "${target}: the warning stopped the build")
  endif()
endforeach()
