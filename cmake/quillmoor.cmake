include(GoogleTest)

# Seconds a test may run before ctest calls it hung.
set(QUILLMOOR_TEST_TIMEOUT 1200 CACHE STRING "Seconds before ctest calls a test hung")

# quillmoor_library(<target> [LIBS ...])
# A static library from every .cpp below the calling folder except tests/.
function(quillmoor_library target)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  # Relative paths, so a checkout inside a folder named "tests" or "fuzz"
  # keeps its sources.
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  list(FILTER sources EXCLUDE REGEX "(^|/)(tests|fuzz|test_programs)/")
  list(TRANSFORM sources PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${target} PUBLIC ${ARG_LIBS} Threads::Threads)
endfunction()

# quillmoor_tests(<name> LIBS ...)
# One test program from every .cpp in the calling folder's tests/; each
# TEST becomes its own CTest case so ctest runs them in parallel.
function(quillmoor_tests name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    QUILLMOOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    QUILLMOOR_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # Only a guard against a hang: tests wait on the events they mean, and the
  # ones with a fixed amount of work (a sweep of helper runs, a proxy build)
  # need many times their quiet time on a machine loaded to nine times its
  # cores.
  set(properties TIMEOUT ${QUILLMOOR_TEST_TIMEOUT})
  if(QUILLMOOR_SANITIZE AND name STREQUAL "app_tests")
    # GLib and the accessibility bridge have no frame pointers: the fast
    # unwinder stops at g_malloc, so their own lasting blocks could not be
    # matched to the library that keeps them. The window tests take the
    # full unwinder.
    list(APPEND properties ENVIRONMENT_MODIFICATION "ASAN_OPTIONS=string_append::fast_unwind_on_malloc=0")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES ${properties})
endfunction()

# The soname of a library a program loads itself when it first needs it, as
# the loader would find it.
function(quillmoor_soname variable name)
  find_library(_library NAMES ${name} HINTS ${ARGN} REQUIRED NO_CACHE)
  execute_process(COMMAND objdump -p ${_library} OUTPUT_VARIABLE _headers COMMAND_ERROR_IS_FATAL ANY)
  if(NOT _headers MATCHES "SONAME +([^\n ]+)")
    message(FATAL_ERROR "No SONAME in ${_library}")
  endif()
  set(${variable} ${CMAKE_MATCH_1} PARENT_SCOPE)
endfunction()
