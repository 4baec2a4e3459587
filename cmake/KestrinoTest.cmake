find_package(GTest REQUIRED)
include(CheckPIESupported)
check_pie_supported()

# Every test carries one of these labels, so that a run can pick its kind (ctest -L unit):
#   unit     needs nothing beyond the build and the packages (loopback peers it starts itself)
#   root     root's privileges, but no test bed
#   netns    network namespaces of the test bed (root)
#   broker   a RabbitMQ node of its own
#   e2e      the whole hub in a test bed, with simulated devices and, where asked, the cloud stand-in
#   display  a private X display, or a headless browser
set(KESTRINO_TEST_LABELS unit root netns broker e2e display)

# Every test reports a run that could not test anything as skipped, never as passed: a test
# program exits with this status when every case it selected skipped (tests/support/test_main.cpp),
# and so does every other test that finds what it needs missing. A test bed that cannot start
# skips its tests, except under CI=true, where it fails them. The test `test_mapping` fails when
# a test lacks this mapping or a label.
set(KESTRINO_TEST_SKIPPED 77)

# kestrino_add_test(<name> SOURCES <files...> LIBS <targets...>
#                   [ONE_PROCESS | GROUP <group> CASES <gtest patterns...>]
#                   [LONG <cases...>] [LABEL <label>] [TIMEOUT <seconds>])
# One test program per folder. Each of its test cases becomes a CTest test of its own, labelled
# `unit`, and each table (a parameterized suite, Prefix/Suite) one CTest test that runs all its
# rows, except for the cases that share a heavy fixture the program starts once (a broker, a
# display, a test bed, the whole hub, a stand-in server): those run one after the other in one
# process, as one CTest test labelled LABEL (`unit` unless given), so that the fixture is started
# once and not once per case.
#   ONE_PROCESS  the whole program is that one test, named <name>.
#   GROUP        the cases that the gtest patterns match are that one test, named <name>.<group>;
#                the others stay one CTest test each. Further groups: kestrino_add_test_group.
#   LONG         cases (full gtest names) that take far longer than the rest: each stays a CTest
#                test of its own, but is started among the first, so that it does not end the
#                run alone on a machine with few cores.
# gtest's own output names every case that fails (ctest --output-on-failure shows it).
function(kestrino_add_test name)
    cmake_parse_arguments(ARG "ONE_PROCESS" "GROUP;LABEL;TIMEOUT" "SOURCES;LIBS;CASES;LONG" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} kestrino_test_main GTest::gmock GTest::gtest)
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    kestrino_use_pch(${name})
    # CTest starts the program once per test case; a position-dependent program needs no start-up
    # relocation pass, which otherwise dominates each run of these large sanitized binaries.
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)

    if(NOT ARG_LABEL)
        set(ARG_LABEL unit)
    endif()
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 900)
    endif()
    if(ARG_ONE_PROCESS AND (ARG_GROUP OR ARG_CASES OR ARG_LONG))
        message(FATAL_ERROR "${name}: ONE_PROCESS runs the whole program; GROUP and LONG pick some cases")
    endif()
    if(ARG_GROUP AND NOT ARG_CASES)
        message(FATAL_ERROR "${name}: GROUP ${ARG_GROUP} needs the CASES it holds")
    endif()

    if(ARG_ONE_PROCESS)
        add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
        kestrino_label_tests(${ARG_LABEL} ${name})
        # The longest tests of a run: started first, so that they do not end the run alone.
        set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} COST 1000)
        return()
    endif()
    if(ARG_GROUP)
        kestrino_add_test_group(${name} ${ARG_GROUP} LABEL ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT} CASES ${ARG_CASES})
    endif()
    foreach(case IN LISTS ARG_LONG)
        add_test(NAME ${case} COMMAND ${name} --gtest_filter=${case} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
        kestrino_label_tests(unit ${case})
        set_tests_properties(${case} PROPERTIES COST 500)
    endforeach()
    set_property(TARGET ${name} APPEND PROPERTY KESTRINO_TEST_TAKEN ${ARG_LONG})
    kestrino_add_case_tests(${name})
endfunction()

# kestrino_add_test_group(<program> <group> CASES <gtest patterns...> [LABEL <label>]
#                         [TIMEOUT <seconds>]): the cases of a program made by kestrino_add_test
# that the patterns match run in one process as one CTest test, <program>.<group>, labelled LABEL
# (`unit` unless given), instead of one CTest test each.
function(kestrino_add_test_group name group)
    cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "CASES" ${ARGN})
    if(NOT ARG_CASES)
        message(FATAL_ERROR "${name}: group ${group} needs the CASES it holds")
    endif()
    if(NOT ARG_LABEL)
        set(ARG_LABEL unit)
    endif()
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 900)
    endif()
    list(JOIN ARG_CASES ":" patterns)
    # A pattern that matches no case fails the test (tests/support/test_main.cpp).
    add_test(NAME ${name}.${group} COMMAND ${name} --gtest_filter=${patterns}
             WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    kestrino_label_tests(${ARG_LABEL} ${name}.${group})
    # The longest tests of a run: started first, so that they do not end the run alone.
    set_tests_properties(${name}.${group} PROPERTIES TIMEOUT ${ARG_TIMEOUT} COST 1000)
    set_property(TARGET ${name} APPEND PROPERTY KESTRINO_TEST_TAKEN ${ARG_CASES})
endfunction()

# kestrino_add_case_tests(<program>): at test time, one CTest test per case and one per table
# (cmake/KestrinoTestCases.cmake) of the cases that no group and no LONG entry took.
function(kestrino_add_case_tests name)
    set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_cases_include.cmake)
    file(GENERATE OUTPUT ${include_file} CONTENT
"set(program [==[$<TARGET_FILE:${name}>]==])
set(name [==[${name}]==])
set(taken [==[$<JOIN:$<TARGET_PROPERTY:${name},KESTRINO_TEST_TAKEN>,:>]==])
set(skipped_status [==[${KESTRINO_TEST_SKIPPED}]==])
set(directory [==[${CMAKE_CURRENT_BINARY_DIR}]==])
set(tests_file [==[${CMAKE_CURRENT_BINARY_DIR}/${name}_cases.cmake]==])
set(config_file [==[${include_file}]==])
include([==[${PROJECT_SOURCE_DIR}/cmake/KestrinoTestCases.cmake]==])
")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# kestrino_label_tests(<label> <tests...>): gives tests their label and the skip status; every
# test that is not made by kestrino_add_test goes through here.
function(kestrino_label_tests label)
    if(NOT label IN_LIST KESTRINO_TEST_LABELS)
        message(FATAL_ERROR "label '${label}' is none of ${KESTRINO_TEST_LABELS}")
    endif()
    set_tests_properties(${ARGN} PROPERTIES LABELS ${label} SKIP_RETURN_CODE ${KESTRINO_TEST_SKIPPED})
endfunction()
