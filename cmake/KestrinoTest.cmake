find_package(GTest REQUIRED)
include(GoogleTest)
include(CheckPIESupported)
check_pie_supported()

# Every test carries one of these labels, so that a run can pick its kind (ctest -L unit):
#   unit     needs nothing beyond the build and the packages (loopback peers it starts itself)
#   netns    network namespaces of the test bed (root)
#   broker   a RabbitMQ node of its own
#   e2e      the whole hub in a test bed, with simulated devices and, where asked, the cloud stand-in
#   display  a private X display, or a headless browser
set(KESTRINO_TEST_LABELS unit netns broker e2e display)

# kestrino_add_test(<name> SOURCES <files...> LIBS <targets...>
#                   [ONE_PROCESS | GROUP <group> CASES <gtest patterns...>]
#                   [LONG <cases...>] [LABEL <label>] [TIMEOUT <seconds>])
# One test program per folder. Each of its test cases becomes a CTest test of its own, labelled
# `unit`, except for the cases that share a heavy fixture the program starts once (a broker, a
# display, a test bed, the whole hub, a stand-in server): those run one after the other in one
# process, as one CTest test labelled LABEL (`unit` unless given), so that the fixture is started
# once and not once per case.
#   ONE_PROCESS  the whole program is that one test, named <name>.
#   GROUP        the cases that the gtest patterns match are that one test, named <name>.<group>;
#                the others stay one CTest test each.
#   LONG         cases (full gtest names) that take far longer than the rest: each stays a CTest
#                test of its own, but is started among the first, so that it does not end the
#                run alone on a machine with few cores.
# gtest's own output names every case that fails (ctest --output-on-failure shows it).
function(kestrino_add_test name)
    cmake_parse_arguments(ARG "ONE_PROCESS" "GROUP;LABEL;TIMEOUT" "SOURCES;LIBS;CASES;LONG" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest GTest::gmock_main)
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    kestrino_use_pch(${name})
    # CTest starts the program once per test case; a position-dependent program needs no start-up
    # relocation pass, which otherwise dominates each run of these large sanitized binaries.
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)

    if(NOT ARG_LABEL)
        set(ARG_LABEL unit)
    endif()
    if(NOT ARG_LABEL IN_LIST KESTRINO_TEST_LABELS)
        message(FATAL_ERROR "${name}: label '${ARG_LABEL}' is none of ${KESTRINO_TEST_LABELS}")
    endif()
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 900)
    endif()
    if(ARG_ONE_PROCESS AND (ARG_GROUP OR ARG_CASES))
        message(FATAL_ERROR "${name}: ONE_PROCESS runs the whole program; GROUP picks some cases")
    endif()
    if(ARG_GROUP AND NOT ARG_CASES)
        message(FATAL_ERROR "${name}: GROUP ${ARG_GROUP} needs the CASES it holds")
    endif()

    set(one_process)
    set(patterns)
    if(ARG_ONE_PROCESS)
        set(one_process ${name})
        set(filter)
    elseif(ARG_GROUP)
        set(one_process ${name}.${ARG_GROUP})
        list(JOIN ARG_CASES ":" patterns)
        set(filter --gtest_filter=${patterns})
    endif()
    if(one_process)
        add_test(NAME ${one_process} COMMAND ${name} ${filter} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
        # The longest tests of a run: started first, so that they do not end the run alone.
        set_tests_properties(${one_process} PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT} COST 1000)
    endif()
    if(NOT ARG_ONE_PROCESS)
        # A misspelt name would select no case, which gtest counts as passing.
        foreach(case IN LISTS ARG_LONG)
            add_test(NAME ${case} COMMAND ${name} --gtest_filter=${case}
                     WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
            set_tests_properties(${case} PROPERTIES LABELS unit COST 500
                                 FAIL_REGULAR_EXPRESSION "\\[  PASSED  \\] 0 tests")
        endforeach()
        list(APPEND ARG_LONG ${ARG_CASES})
        list(JOIN ARG_LONG ":" patterns)
        # Cases of a table (a parameterized suite, named Prefix/Suite) are one CTest test per table;
        # every other case is a CTest test of its own.
        set(excluded "*/*")
        if(patterns)
            set(excluded "${patterns}:*/*")
        endif()
        gtest_discover_tests(${name}
            DISCOVERY_MODE PRE_TEST
            DISCOVERY_TIMEOUT 60
            TEST_FILTER -${excluded}
            PROPERTIES LABELS unit)
        kestrino_add_table_tests(${name} "${patterns}")
    endif()
endfunction()

# kestrino_add_table_tests(<program> <excluded gtest patterns>): at test time, one CTest test per
# table suite of the program (cmake/KestrinoTestTables.cmake), leaving out the excluded cases.
function(kestrino_add_table_tests name excluded)
    set(filter "*/*")
    if(excluded)
        set(filter "*/*-${excluded}")
    endif()
    set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_tables_include.cmake)
    file(GENERATE OUTPUT ${include_file} CONTENT
"set(program [==[$<TARGET_FILE:${name}>]==])
set(name [==[${name}]==])
set(filter [==[${filter}]==])
set(directory [==[${CMAKE_CURRENT_BINARY_DIR}]==])
set(tests_file [==[${CMAKE_CURRENT_BINARY_DIR}/${name}_tables.cmake]==])
include([==[${PROJECT_SOURCE_DIR}/cmake/KestrinoTestTables.cmake]==])
")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# kestrino_label_tests(<label> <tests...>): labels tests that are not gtest programs.
function(kestrino_label_tests label)
    if(NOT label IN_LIST KESTRINO_TEST_LABELS)
        message(FATAL_ERROR "label '${label}' is none of ${KESTRINO_TEST_LABELS}")
    endif()
    set_tests_properties(${ARGN} PROPERTIES LABELS ${label})
endfunction()
