# Libraries and test executables with explicit source lists.
#
# Includes are written from the project root ("sdk/stream/Crc32c.h").  A library does not get the project
# root on its include path: it gets a folder made at configure time, build/include/<library>/, holding
# symlinks to just its own folder (and any single extra files named with SEES).  The folders of the
# libraries it links come with them, so a library sees only what lies below it, and an include of anything
# else fails to compile.

include(GoogleTest)

# Makes build/include/<name>/<item> a symlink to <project>/<item> for each project-relative item.
function(_ort_include_folder name)
  set(_root ${CMAKE_BINARY_DIR}/include/${name})
  file(REMOVE_RECURSE ${_root})
  foreach(_item ${ARGN})
    get_filename_component(_parent ${_root}/${_item} DIRECTORY)
    file(MAKE_DIRECTORY ${_parent})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${_item} ${_root}/${_item} SYMBOLIC)
  endforeach()
  set(_ort_include_root ${_root} PARENT_SCOPE)
endfunction()

# A check build compiles each library in batches of its files, one compiler run per batch, so that the
# headers they share are parsed once per batch and not once per file; development builds keep one file
# per compiler run, which rebuilds less after an edit.  Test programs are batched the same way in every
# build (see ort_test_folder).  Names in anonymous namespaces meet across the files of a batch: share a
# helper through a header, give file-local helpers distinct names, or leave a file out with
# set_source_files_properties(<file> PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON) (files with options of
# their own are left out by CMake).
set(ORT_UNITY_BATCH_SIZE 16 CACHE STRING "Files per compiler run in a check build and in test programs")
function(_ort_unity target)
  if(ORT_CHECK_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ORT_UNITY_BATCH_SIZE})
  endif()
endfunction()

# Fails the configure step when a source file in `dir` (project-relative) is missing from `listed`:
# a file left out of a list would otherwise silently not be built or not be tested.
function(_ort_check_listed what dir pattern listed)
  file(GLOB _present RELATIVE ${PROJECT_SOURCE_DIR}/${dir} CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/${dir}/${pattern})
  foreach(_file ${_present})
    if(NOT _file IN_LIST listed)
      message(FATAL_ERROR "${dir}/${_file} is not in the source list of ${what}; add it (one file per line, "
        "alphabetical) to the list in the CMakeLists.txt that defines ${what}")
    endif()
  endforeach()
endfunction()

# ort_static_library(<name> DIR <project-relative folder> [SEES <extra project-relative files>...]
#                    [SOURCES <files in DIR>...] [LINKS <public dependencies>...])
function(ort_static_library name)
  cmake_parse_arguments(ARG "" "DIR" "SEES;SOURCES;LINKS" ${ARGN})
  _ort_check_listed(${name} ${ARG_DIR} "*.c*" "${ARG_SOURCES}")
  set(_srcs)
  foreach(_src ${ARG_SOURCES})
    list(APPEND _srcs ${PROJECT_SOURCE_DIR}/${ARG_DIR}/${_src})
  endforeach()
  if(NOT _srcs)
    set(_srcs ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${name} STATIC ${_srcs})
  _ort_unity(${name})
  _ort_include_folder(${name} ${ARG_DIR} ${ARG_SEES})
  target_include_directories(${name} PUBLIC ${_ort_include_root})
  target_link_libraries(${name} PUBLIC ${ARG_LINKS})
endfunction()

# The optimisation level of a test program's own files; what they test keeps the build's level.  Under
# the sanitizers the optimiser spends minutes on the large test functions (hundreds of checks in one
# body) and finds nothing there, and -O0 misses no fault the sanitizers report.  A check build takes
# -O0 for them in the plain build as well.
function(_ort_test_optimisation target)
  if(ORT_SANITIZE OR ORT_CHECK_BUILD)
    target_compile_options(${target} PRIVATE -O0)
  endif()
endfunction()

# Test names of one test file for --gtest_filter: every suite it declares, plain or instantiated, and
# every suite of a shared header it instantiates.
function(_ort_test_filter src out)
  file(STRINGS ${src} _lines
    REGEX "^[ \t]*(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P|INSTANTIATE_TEST_SUITE_P)\\(")
  set(_suites)
  foreach(_line ${_lines})
    if(_line MATCHES "^[ \t]*INSTANTIATE_TEST_SUITE_P\\(")
      if(_line MATCHES "^[ \t]*INSTANTIATE_TEST_SUITE_P\\([ \t]*[A-Za-z0-9_]+[ \t]*,[ \t]*([A-Za-z0-9_]+)")
        list(APPEND _suites ${CMAKE_MATCH_1})
      endif()
      continue()
    endif()
    string(REGEX REPLACE "^[ \t]*[A-Z_]+\\([ \t]*([A-Za-z0-9_]+).*" "\\1" _suite "${_line}")
    list(APPEND _suites ${_suite})
  endforeach()
  list(REMOVE_DUPLICATES _suites)
  set(_filter)
  foreach(_suite ${_suites})
    list(APPEND _filter "${_suite}.*" "*/${_suite}.*" "${_suite}/*")
  endforeach()
  list(JOIN _filter ":" _joined)
  set(${out} "${_joined}" PARENT_SCOPE)
  set(${out}_suites "${_suites}" PARENT_SCOPE)
endfunction()

# The settings of the test programs' own files.
function(_ort_test_settings target)
  # GCC 12 reports out-of-bounds copies inside std::string that cannot happen (its array-bounds and
  # string-overflow analyses of inlined short-string code); tests build many such strings from literals.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-array-bounds -Wno-stringop-overflow)
  endif()
  _ort_test_optimisation(${target})
  if(ORT_SANITIZE MATCHES "address")
    # Linked at a fixed address: a position-independent test program begins with about a million
    # relocations (the address sanitizer describes every global with pointers), a third of the
    # processor time of each of the thousand short test processes.  The code under test is the same.
    target_link_options(${target} PRIVATE -no-pie)
  endif()
  # Every test program and the shared precompiled header compile with -pthread, which GLib asks for in
  # the programs that run a third-party GenApi engine: clang refuses a header made with other thread
  # settings.
  target_compile_options(${target} PRIVATE -pthread)
  if(ORT_FUZZ)
    # The fuzzer's coverage instrumentation serves the code the fuzz targets reach, not the tests' own.
    target_compile_options(${target} PRIVATE -fno-sanitize=fuzzer-no-link)
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # In a batch a test file is included by the batch's file, and GCC then takes a fixture in the test
    # file's anonymous namespace, the base of each test class, for one declared in a header.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# The test framework's headers, precompiled once for all test programs by a target of their settings
# that defines nothing of its own.  Every test program compiles with OpenMP (most get it from the SDK
# anyway), so that one header fits all; definitions of a program's own are names the framework does
# not use.  A header that does not fit is reported, and is an error under -Werror.
function(_ort_test_pch)
  if(TARGET ort_test_pch)
    return()
  endif()
  add_library(ort_test_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  # Compiled as the programs' files are (position-independent executable code), not as a library's.
  set_target_properties(ort_test_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(ort_test_pch PRIVATE ${CMAKE_CXX_COMPILE_OPTIONS_PIE})
  target_link_libraries(ort_test_pch PRIVATE GTest::gtest GTest::gmock)
  if(OpenMP_CXX_FOUND)
    target_link_libraries(ort_test_pch PRIVATE OpenMP::OpenMP_CXX)
  endif()
  _ort_test_settings(ort_test_pch)
  target_precompile_headers(ort_test_pch PRIVATE
    "$<$<COMPILE_LANGUAGE:CXX>:<gtest/gtest.h$<ANGLE-R>>"
    "$<$<COMPILE_LANGUAGE:CXX>:<gmock/gmock.h$<ANGLE-R>>")
endfunction()

# ort_test_folder(<area> SOURCES <test_*.cpp in tests/<area>>... [SUPPORT <other .cpp in tests/<area>>...]
#                 [ALONE <files of SOURCES>...] LINKS <libraries>...)
#
# One executable per folder, tests_<area>, built from all of its test files; a file named under ALONE
# gets an executable of its own, tests_<area>_<file without "test_">, for tests that change the process
# for good (every program passes when run whole, not only one test per process as ctest runs them).
# Each gtest test is its own ctest test named "<file>.<Suite>.<Test>" (so "ctest -R test_sdk_api" still
# selects a file), with the file's settings: the build folder as working folder (where the compiler
# ran), ORT_TEST_NAME=<file> in its environment, a 600 s timeout, and a lock named after the file so that
# the tests of one file never run at the same time (they may share loopback addresses, folders or a
# sensor emulator) while different files run in parallel.
#
# The test files are compiled in batches of ORT_UNITY_BATCH_SIZE in every build, each file in the same
# batch whichever files a build leaves out, so a clash of file-local names fails every build alike.
#
# A file that holds the line "// ctest-labels: tsan" is labelled "tsan"; with ORT_TESTS=tsan the folder's
# executables are built from the marked files only.  Before the call, a file may ask for more:
#   set(ORT_TEST_LABELS_<file> soak)            extra labels
#   set(ORT_TEST_ENVIRONMENT_<file> A=1 B=2)    extra environment
#   set(ORT_TEST_PROCESSORS_<file> 2)           the test keeps more than one core busy
function(ort_test_folder area)
  cmake_parse_arguments(ARG "" "" "SOURCES;SUPPORT;ALONE;LINKS" ${ARGN})
  set(_dir tests/${area})
  _ort_check_listed(tests_${area} ${_dir} "test_*.cpp" "${ARG_SOURCES}")
  set(_srcs)
  set(_files)
  set(_all_suites)
  set(_index 0)
  foreach(_file ${ARG_SOURCES})
    set(_src ${PROJECT_SOURCE_DIR}/${_dir}/${_file})
    # The batch is fixed by the file's place in the full list, before any file is left out.
    math(EXPR _batch "${_index} / ${ORT_UNITY_BATCH_SIZE}")
    math(EXPR _index "${_index} + 1")
    file(STRINGS ${_src} _marker REGEX "^// ctest-labels:.*tsan")
    if(ORT_TESTS STREQUAL "tsan" AND NOT _marker)
      continue()
    endif()
    list(APPEND _files ${_file})
    if(_file IN_LIST ARG_ALONE)
      get_filename_component(_name ${_file} NAME_WE)
      string(REGEX REPLACE "^test_" "" _name ${_name})
      set(_target_${_file} tests_${area}_${_name})
    else()
      list(APPEND _srcs ${_src})
      set(_target_${_file} tests_${area})
      set_source_files_properties(${_src} PROPERTIES UNITY_GROUP ${area}_${_batch})
    endif()
    _ort_test_filter(${_src} _filter)
    foreach(_suite ${_filter_suites})
      if(_suite IN_LIST _all_suites)
        message(FATAL_ERROR "${_dir}/${_file}: test suite ${_suite} is also used by another file of "
          "${_dir}; the files are linked into one executable, so give each file suites of its own")
      endif()
    endforeach()
    list(APPEND _all_suites ${_filter_suites})
    set(_filter_${_file} "${_filter}")
    set(_marker_${_file} "${_marker}")
  endforeach()
  if(NOT _files)
    return()
  endif()

  if(_srcs)
    _ort_test_program(tests_${area} ${_dir} "${_srcs}" "${ARG_SUPPORT}" "${ARG_LINKS}")
  endif()
  foreach(_file ${_files})
    if(_file IN_LIST ARG_ALONE)
      _ort_test_program(${_target_${_file}} ${_dir} ${PROJECT_SOURCE_DIR}/${_dir}/${_file} "${ARG_SUPPORT}"
        "${ARG_LINKS}")
    endif()
  endforeach()

  # The discovered tests get their settings from a script that ctest reads after the discovery.
  set(_settings ${CMAKE_CURRENT_BINARY_DIR}/tests_${area}_settings.cmake)
  set(_script "")
  foreach(_file ${_files})
    get_filename_component(_name ${_file} NAME_WE)
    set(_list ort_tests_${_name})
    gtest_discover_tests(${_target_${_file}}
      TEST_FILTER "${_filter_${_file}}"
      TEST_PREFIX "${_name}."
      TEST_LIST ${_list}
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
      DISCOVERY_TIMEOUT 120
      DISCOVERY_MODE PRE_TEST
      # A parameterised test is named by its instantiation's own name, not by its parameter's bytes.
      NO_PRETTY_VALUES)
    set(_labels ${ORT_TEST_LABELS_${_name}})
    if(_marker_${_file})
      list(APPEND _labels tsan)
    endif()
    set(_environment ORT_TEST_NAME=${_name} ${ORT_TEST_ENVIRONMENT_${_name}})
    set(_processors 1)
    if(ORT_TEST_PROCESSORS_${_name})
      set(_processors ${ORT_TEST_PROCESSORS_${_name}})
    endif()
    string(APPEND _script
      "foreach(_t IN LISTS ${_list})\n"
      "  set_tests_properties(\"\${_t}\" PROPERTIES TIMEOUT 600 RESOURCE_LOCK ${_name} PROCESSORS ${_processors}\n"
      "    ENVIRONMENT \"${_environment}\" LABELS \"${_labels}\")\n"
      "endforeach()\n")
  endforeach()
  file(WRITE ${_settings} "${_script}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_settings})
endfunction()

# One test program of a folder `dir`: its test files (batched by their UNITY_GROUP), the helpers that
# must be defined once per program as files of their own, and the libraries.
function(_ort_test_program target dir srcs support links)
  list(APPEND srcs ${PROJECT_SOURCE_DIR}/tests/ThreadSanitizerSettings.cpp)
  foreach(_file ${support})
    list(APPEND srcs ${PROJECT_SOURCE_DIR}/${dir}/${_file})
  endforeach()
  add_executable(${target} ${srcs})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE ort_test_support ${links} GTest::gtest GTest::gmock GTest::gtest_main)
  _ort_test_settings(${target})
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # One precompiled header of the test framework for every test program (see _ort_test_pch).
  if(OpenMP_CXX_FOUND)
    target_link_libraries(${target} PRIVATE OpenMP::OpenMP_CXX)
  endif()
  _ort_test_pch()
  target_precompile_headers(${target} REUSE_FROM ort_test_pch)
endfunction()
