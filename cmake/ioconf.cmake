# The compiled device configuration: tools/gen-ioconf.py turns the
# description arch/cats/conf/CATS into ioconf.cpp in dir.
# With TEST, the test image's: the description's testrows too, as
# ioconf-test.cpp.
function(sorvik_ioconf out_var dir)
  set(desc ${CMAKE_SOURCE_DIR}/arch/cats/conf/CATS)
  set(gen ${CMAKE_SOURCE_DIR}/tools/gen-ioconf.py)
  set(name ioconf)
  set(flags)
  if("TEST" IN_LIST ARGN)
    set(name ioconf-test)
    set(flags --test)
  endif()
  add_custom_command(OUTPUT ${dir}/${name}.cpp
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${Python3_EXECUTABLE} ${gen} ${desc} ${flags} -o ${dir}/${name}.cpp
    DEPENDS ${desc} ${gen}
    COMMENT "Generating ${name}.cpp"
    VERBATIM)
  set(${out_var} ${dir}/${name}.cpp PARENT_SCOPE)
endfunction()
