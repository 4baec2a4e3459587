# Every outside library, found once for all targets.
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED COMPONENTS system)
find_package(spdlog REQUIRED)
find_package(fmt REQUIRED)
find_package(CLI11 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(CRYPTOPP REQUIRED IMPORTED_TARGET libcrypto++)

# Boost.Asio and Beast share these settings everywhere, so that every object file agrees.
add_library(kestrino_boost INTERFACE)
target_link_libraries(kestrino_boost INTERFACE Boost::headers Boost::system Threads::Threads)
target_compile_definitions(kestrino_boost INTERFACE
    BOOST_ASIO_NO_DEPRECATED
    BOOST_ASIO_HAS_CO_AWAIT
    BOOST_URL_NO_SSE2)

find_package(FlatBuffers REQUIRED)
find_package(SQLite3 REQUIRED)

# Backup archives: Deflate written through libdeflate (files held in memory) and zlib (streamed,
# and read); the other read methods through their own libraries.
find_package(ZLIB REQUIRED)
pkg_check_modules(LIBDEFLATE REQUIRED IMPORTED_TARGET libdeflate)
find_package(BZip2 REQUIRED)
find_package(LibLZMA REQUIRED)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)

# ZeroMQ (libzmq) with its header-only C++ binding cppzmq, for the device gateway.
pkg_check_modules(ZMQ REQUIRED IMPORTED_TARGET libzmq)
