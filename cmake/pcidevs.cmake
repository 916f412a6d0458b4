# The PCI name tables of the pciverbose module: tools/gen-pcidevs.py turns
# the list dev/pci/pcidevs.txt into pcidevs_data.cpp in dir.
function(sorvik_pcidevs out_var dir)
  set(list ${CMAKE_SOURCE_DIR}/dev/pci/pcidevs.txt)
  set(gen ${CMAKE_SOURCE_DIR}/tools/gen-pcidevs.py)
  add_custom_command(OUTPUT ${dir}/pcidevs_data.cpp
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${Python3_EXECUTABLE} ${gen} ${list} -o ${dir}/pcidevs_data.cpp
    DEPENDS ${list} ${gen}
    COMMENT "Generating pcidevs_data.cpp"
    VERBATIM)
  set(${out_var} ${dir}/pcidevs_data.cpp PARENT_SCOPE)
endfunction()
