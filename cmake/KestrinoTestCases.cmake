# Run by CTest before the tests (see kestrino_add_case_tests): lists the cases of one test program
# and adds a CTest test per case, and per table (a value- or type-parameterized suite, whose name
# holds a '/'), which runs every row of that table in one process. A table's rows are cases of one
# behaviour; starting the sanitized program once per row cost more than the rows themselves.
#
# Set by the including file: program, name, taken (the gtest patterns of the cases that groups
# and LONG entries run), skipped_status, directory, tests_file, config_file.
if(NOT EXISTS "${program}")
    add_test("${name}_NOT_BUILT" "${name}_NOT_BUILT")
    set_tests_properties("${name}_NOT_BUILT" PROPERTIES LABELS unit SKIP_RETURN_CODE "${skipped_status}")
    return()
endif()
if(NOT EXISTS "${tests_file}" OR "${program}" IS_NEWER_THAN "${tests_file}"
   OR "${config_file}" IS_NEWER_THAN "${tests_file}" OR "${CMAKE_CURRENT_LIST_FILE}" IS_NEWER_THAN "${tests_file}")
    set(filter)
    if(taken)
        set(filter "--gtest_filter=-${taken}")
    endif()
    execute_process(
        COMMAND "${program}" --gtest_list_tests ${filter}
        WORKING_DIRECTORY "${directory}"
        OUTPUT_VARIABLE listing
        ERROR_VARIABLE errors
        RESULT_VARIABLE status
        TIMEOUT 60)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "${program} could not list its tests (${status}):\n${listing}${errors}")
    endif()
    # A suite line is "Suite." (a typed or parameterized one may add a comment); its cases follow,
    # indented, each perhaps with a comment.
    string(REPLACE ";" "\\;" listing "${listing}")
    string(REPLACE "\n" ";" lines "${listing}")
    set(content "")
    set(suite "")
    foreach(line IN LISTS lines)
        set(test_name "")
        if(line MATCHES "^([^ #]+)\\.( |$)")
            set(suite "${CMAKE_MATCH_1}")
            if(suite MATCHES "/" AND NOT suite MATCHES "^DISABLED_")
                set(test_name "${suite}")
                set(filter "${suite}.*")
                if(taken)
                    string(APPEND filter "-${taken}")
                endif()
            endif()
        elseif(NOT suite MATCHES "/" AND line MATCHES "^  ([^ ]+)")  # the last match sets CMAKE_MATCH_1
            set(case "${CMAKE_MATCH_1}")
            if(NOT case MATCHES "^DISABLED_" AND NOT suite MATCHES "^DISABLED_")
                set(test_name "${suite}.${case}")
                set(filter "${test_name}")
            endif()
        endif()
        if(test_name)
            string(APPEND content
                "add_test([==[${test_name}]==] [==[${program}]==] [==[--gtest_filter=${filter}]==])\n"
                "set_tests_properties([==[${test_name}]==] PROPERTIES LABELS unit "
                "SKIP_RETURN_CODE ${skipped_status} WORKING_DIRECTORY [==[${directory}]==])\n")
        endif()
    endforeach()
    file(WRITE "${tests_file}" "${content}")
endif()
include("${tests_file}")
