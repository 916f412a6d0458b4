# The compiled device configuration: tools/gen-ioconf.py turns the
# description arch/cats/conf/CATS into ioconf.cpp in dir.
function(sorvik_ioconf out_var dir)
  set(desc ${CMAKE_SOURCE_DIR}/arch/cats/conf/CATS)
  set(gen ${CMAKE_SOURCE_DIR}/tools/gen-ioconf.py)
  add_custom_command(OUTPUT ${dir}/ioconf.cpp
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${Python3_EXECUTABLE} ${gen} ${desc} -o ${dir}/ioconf.cpp
    DEPENDS ${desc} ${gen}
    COMMENT "Generating ioconf.cpp"
    VERBATIM)
  set(${out_var} ${dir}/ioconf.cpp PARENT_SCOPE)
endfunction()
