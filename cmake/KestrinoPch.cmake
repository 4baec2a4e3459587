# Precompiled headers of the outside libraries that most source files include (the standard
# library, Boost.Asio and Beast, nlohmann/json, spdlog and fmt, and for the tests GoogleTest):
# compiled once per build instead of once per source file, which was the larger part of a clean
# build. Clang only, and only where it pays: a GCC build goes without, so that it still shows a
# file that leans on a header it does not include itself.
#
# Clang uses a precompiled header only in a compile of the same code model, sanitizers and thread
# option, so there are two, each built by a small host target and reused by the others:
#   kestrino_pch          the static libraries (position-independent, -fPIC)
#   kestrino_program_pch  the test, benchmark and helper programs (-fPIE, Debian clang's default)
# The fuzzers have a third, with libFuzzer's instrumentation (fuzz/CMakeLists.txt). Left without:
# the two shared libraries (hidden visibility) and whatever GTK compiles with -pthread (the
# platform layer, the tray display test).
#
# A precompiled header makes its headers visible in every file that uses it. A file's meaning must
# not depend on which outside headers it happens to see: that is what the GCC build, which goes
# without, and the tests check.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    set(pch_default ON)
else()
    set(pch_default OFF)
endif()
option(KESTRINO_PCH "Precompile the outside libraries' headers" ${pch_default})

set(KESTRINO_PCH_HEADERS
    <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <filesystem> <functional> <map>
    <memory> <mutex> <optional> <span> <stdexcept> <string> <string_view> <thread> <utility>
    <variant> <vector>
    <fmt/format.h>
    <spdlog/logger.h>
    <nlohmann/json.hpp>
    <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
    <boost/asio/detached.hpp> <boost/asio/io_context.hpp> <boost/asio/post.hpp>
    <boost/asio/steady_timer.hpp> <boost/asio/this_coro.hpp> <boost/asio/thread_pool.hpp>
    <boost/asio/use_awaitable.hpp> <boost/asio/use_future.hpp>
    <boost/uuid/uuid.hpp> <boost/uuid/uuid_io.hpp>
    <boost/beast/core/flat_buffer.hpp> <boost/beast/core/tcp_stream.hpp> <boost/beast/http.hpp>)

# kestrino_pch_host(<name> [POSITION_INDEPENDENT] <libraries>...): a target that only builds the
# precompiled header, with the usage requirements (definitions) of the libraries it names, which
# the users of the header share.
function(kestrino_pch_host name)
    cmake_parse_arguments(ARG "POSITION_INDEPENDENT" "" "" ${ARGN})
    set(source ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp)
    file(CONFIGURE OUTPUT ${source} CONTENT "// Builds the precompiled header only.\n")
    add_library(${name} OBJECT ${source})
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ${ARG_POSITION_INDEPENDENT})
    target_link_libraries(${name} PRIVATE ${ARG_UNPARSED_ARGUMENTS})
    target_precompile_headers(${name} PRIVATE ${KESTRINO_PCH_HEADERS} ${KESTRINO_PCH_EXTRA_HEADERS})
    # Without the headers' time stamps in it, ccache can hand out the precompiled header.
    target_compile_options(${name} PRIVATE -Xclang -fno-pch-timestamp)
endfunction()

if(KESTRINO_PCH)
    kestrino_pch_host(kestrino_pch POSITION_INDEPENDENT
        kestrino_boost spdlog::spdlog fmt::fmt nlohmann_json::nlohmann_json)
    find_package(GTest REQUIRED)
    set(KESTRINO_PCH_EXTRA_HEADERS <gtest/gtest.h> <gmock/gmock.h>)
    kestrino_pch_host(kestrino_program_pch
        kestrino_boost spdlog::spdlog fmt::fmt nlohmann_json::nlohmann_json GTest::gmock GTest::gtest)
    unset(KESTRINO_PCH_EXTRA_HEADERS)
endif()

# kestrino_use_pch(<targets>...): the targets compile with the precompiled header of their kind.
function(kestrino_use_pch)
    if(NOT KESTRINO_PCH)
        return()
    endif()
    foreach(target IN LISTS ARGN)
        get_target_property(type ${target} TYPE)
        if(type STREQUAL "EXECUTABLE")
            target_precompile_headers(${target} REUSE_FROM kestrino_program_pch)
        else()
            target_precompile_headers(${target} REUSE_FROM kestrino_pch)
        endif()
    endforeach()
endfunction()
