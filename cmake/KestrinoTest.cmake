find_package(GTest REQUIRED)
include(GoogleTest)
include(CheckPIESupported)
check_pie_supported()

# kestrino_add_test(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>])
# One test program per folder; each of its test cases becomes its own CTest test.
function(kestrino_add_test name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest GTest::gmock_main)
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    # CTest starts the program once per test case; a position-dependent program needs no start-up
    # relocation pass, which otherwise dominates each run of these large sanitized binaries.
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    gtest_discover_tests(${name}
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 60
        PROPERTIES LABELS "${ARG_LABELS}")
endfunction()
