# Run by CTest before the tests (see kestrino_add_test): lists the table suites of one test
# program (value- and type-parameterized suites, whose names hold a '/') and adds one CTest test
# per table, which runs every row of that table in one process. A table's rows are cases of one
# behaviour; starting the sanitized program once per row cost more than the rows themselves.
#
# Set by the including file: program, name, filter, directory, tests_file.
if(NOT EXISTS "${program}")
    add_test("${name}_tables_NOT_BUILT" "${name}_tables_NOT_BUILT")
    return()
endif()
if(NOT EXISTS "${tests_file}" OR "${program}" IS_NEWER_THAN "${tests_file}")
    execute_process(
        COMMAND "${program}" --gtest_list_tests "--gtest_filter=${filter}"
        WORKING_DIRECTORY "${directory}"
        OUTPUT_VARIABLE listing
        ERROR_VARIABLE errors
        RESULT_VARIABLE status
        TIMEOUT 60)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "${program} could not list its tests (${status}):\n${listing}${errors}")
    endif()
    # A suite line is "Prefix/Suite." (a type-parameterized one adds a comment); rows are indented.
    string(REPLACE ";" "\\;" listing "${listing}")
    string(REPLACE "\n" ";" lines "${listing}")
    set(content "")
    foreach(line IN LISTS lines)
        if(line MATCHES "^([^ #]+/[^ ]*)\\.( |$)")
            set(suite "${CMAKE_MATCH_1}")
            string(APPEND content
                "add_test([==[${suite}]==] [==[${program}]==] [==[--gtest_filter=${suite}.*]==])\n"
                "set_tests_properties([==[${suite}]==] PROPERTIES LABELS unit "
                "WORKING_DIRECTORY [==[${directory}]==])\n")
        endif()
    endforeach()
    file(WRITE "${tests_file}" "${content}")
endif()
include("${tests_file}")
