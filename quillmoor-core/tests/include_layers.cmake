# Includes point only down the layers: a lower folder of the library never
# includes a higher one. Run with -DROOT=<quillmoor-core source folder>.
set(_higher_of_runtime "quillmoor/http/;http/;quillmoor/media/;media/;quillmoor/player/;player/;quillmoor/grants/;grants/")
set(_rules
  "runtime=${_higher_of_runtime}"
  "fs=${_higher_of_runtime}"
  "process=${_higher_of_runtime}"
  "media=quillmoor/http/;http/;quillmoor/player/;player/"
  "core=quillmoor/http/;http/")
set(_faults "")
foreach(_rule IN LISTS _rules)
  string(REPLACE "=" ";" _rule "${_rule}")
  list(POP_FRONT _rule _folder)
  file(GLOB_RECURSE _files "${ROOT}/src/${_folder}/*" "${ROOT}/include/quillmoor/${_folder}/*")
  foreach(_file IN LISTS _files)
    file(STRINGS "${_file}" _includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(_line IN LISTS _includes)
      foreach(_higher IN LISTS _rule)
        if(_line MATCHES "\"${_higher}")
          file(RELATIVE_PATH _shown "${ROOT}" "${_file}")
          string(APPEND _faults "  ${_shown}: ${_line}\n")
        endif()
      endforeach()
    endforeach()
  endforeach()
endforeach()
if(_faults)
  message(FATAL_ERROR "Includes that point up the layers:\n${_faults}")
endif()
