# Includes point only down the layers: a lower folder never includes a higher
# one. Run with -DROOT=<quillmoor-core source folder> and
# -DPLAYER=<player source folder>.
set(_faults "")
foreach(_folder IN ITEMS "${ROOT}/src/core" "${PLAYER}/gpu" "${PLAYER}/platform")
  if(NOT IS_DIRECTORY "${_folder}")
    message(FATAL_ERROR "No folder ${_folder} to check")
  endif()
endforeach()

# The library: each folder and the folders above it. A rule is one list item,
# so its own items are kept apart by commas. base/ (errors, clocks) is the
# floor: it includes nothing of the library but itself. "core/" is the roof's private
# state (src/core/): only the roof's own files see it. The services take a
# Core (quillmoor/core/core.h) and use its public face; grants/, below them
# all, names no Core at all.
set(_higher_of_runtime "quillmoor/http/,http/,quillmoor/media/,media/,quillmoor/player/,player/,quillmoor/grants/,grants/")
set(_services "quillmoor/media/,media/,quillmoor/player/,player/,quillmoor/pictures/,pictures/,quillmoor/audio_service/,audio_service/")
set(_rules
  "base=quillmoor/core/,core/,quillmoor/runtime/,runtime/,quillmoor/fs/,fs/,quillmoor/process/,process/,quillmoor/grants/,grants/,${_services},quillmoor/http/,http/"
  "runtime=${_higher_of_runtime}"
  "fs=${_higher_of_runtime}"
  "process=${_higher_of_runtime}"
  "grants=quillmoor/http/,http/,${_services},quillmoor/core/core.h,quillmoor/core/seams.h,core/"
  "media=quillmoor/http/,http/,quillmoor/player/,player/,quillmoor/pictures/,pictures/,quillmoor/audio_service/,audio_service/,core/"
  "audio_service=quillmoor/http/,http/,quillmoor/media/,media/,quillmoor/player/,player/,quillmoor/pictures/,pictures/,core/"
  "pictures=quillmoor/http/,http/,quillmoor/player/,player/,quillmoor/audio_service/,audio_service/,core/"
  "player=quillmoor/http/,http/,quillmoor/pictures/,pictures/,quillmoor/audio_service/,audio_service/,core/"
  "core=quillmoor/http/,http/")
foreach(_rule IN LISTS _rules)
  string(REPLACE "," ";" _rule "${_rule}")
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

# A declaration needs no include to point up: core/ names no type of the
# http layer either (a forward declaration, a qualified name).
file(GLOB_RECURSE _files "${ROOT}/src/core/*" "${ROOT}/include/quillmoor/core/*")
foreach(_file IN LISTS _files)
  file(STRINGS "${_file}" _lines REGEX "(^|[^A-Za-z0-9_])http([ \t]*{|::)")
  foreach(_line IN LISTS _lines)
    file(RELATIVE_PATH _shown "${ROOT}" "${_file}")
    string(APPEND _faults "  ${_shown}: ${_line}\n")
  endforeach()
endforeach()

# The player: platform/ (window, event loop, codecs) at the bottom, gpu/ on
# it, the subsystems in src/ above both, and the program (app.h, entry.h,
# main.cpp) on top. Its includes name files below src/ or the player folder.
# A rule lists the player files a folder may include; any other points up.
set(_player_rules
  "platform=platform/"
  "gpu=gpu/,platform/,decode/frame.h,log.h")
foreach(_rule IN LISTS _player_rules)
  string(REPLACE "," ";" _rule "${_rule}")
  string(REPLACE "=" ";" _rule "${_rule}")
  list(POP_FRONT _rule _folder)
  file(GLOB_RECURSE _files "${PLAYER}/${_folder}/*.h" "${PLAYER}/${_folder}/*.cpp")
  foreach(_file IN LISTS _files)
    file(STRINGS "${_file}" _includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(_line IN LISTS _includes)
      string(REGEX REPLACE "^[^\"]*\"([^\"]*)\".*$" "\\1" _name "${_line}")
      if(NOT EXISTS "${PLAYER}/${_name}" AND NOT EXISTS "${PLAYER}/src/${_name}")
        continue()  # another library's header
      endif()
      set(_allowed FALSE)
      foreach(_lower IN LISTS _rule)
        string(FIND "${_name}" "${_lower}" _at)
        if(_at EQUAL 0)
          set(_allowed TRUE)
        endif()
      endforeach()
      if(NOT _allowed)
        file(RELATIVE_PATH _shown "${PLAYER}" "${_file}")
        string(APPEND _faults "  player/${_shown}: ${_line}\n")
      endif()
    endforeach()
  endforeach()
endforeach()
# The subsystems never include the program's own headers.
file(GLOB_RECURSE _files "${PLAYER}/src/*/*.h" "${PLAYER}/src/*/*.cpp")
foreach(_file IN LISTS _files)
  file(STRINGS "${_file}" _includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"(app|entry)\\.h\"")
  foreach(_line IN LISTS _includes)
    file(RELATIVE_PATH _shown "${PLAYER}" "${_file}")
    string(APPEND _faults "  player/${_shown}: ${_line}\n")
  endforeach()
endforeach()

if(_faults)
  message(FATAL_ERROR "Includes and declarations that point up the layers:\n${_faults}")
endif()
