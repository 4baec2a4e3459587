# cmake -DNPM=... -DVERSION=... -DSHA512=... -DDEST=... -DFILES=a;b -P fetch_swagger_ui.cmake
set(tarball "${DEST}/swagger-ui-dist-${VERSION}.tgz")
file(MAKE_DIRECTORY "${DEST}")

set(have_tarball FALSE)
if(EXISTS "${tarball}")
    file(SHA512 "${tarball}" actual)
    if(actual STREQUAL SHA512)
        set(have_tarball TRUE)
    endif()
endif()

if(NOT have_tarball)
    # From npm's cache alone first, so that a build without network works once the package has
    # been fetched; then from the registry.
    foreach(mode --offline --prefer-online)
        execute_process(
            COMMAND "${NPM}" pack "swagger-ui-dist@${VERSION}" ${mode} --pack-destination "${DEST}"
            WORKING_DIRECTORY "${DEST}"
            RESULT_VARIABLE result
            OUTPUT_VARIABLE output
            ERROR_VARIABLE output)
        if(result EQUAL 0 AND EXISTS "${tarball}")
            break()
        endif()
    endforeach()
    if(NOT result EQUAL 0 OR NOT EXISTS "${tarball}")
        message(FATAL_ERROR
            "Could not fetch swagger-ui-dist ${VERSION} for the API documentation page: it is not in the "
            "npm cache and the npm registry could not be reached. Run `npm cache add swagger-ui-dist@${VERSION}` "
            "once with network access.\nnpm said:\n${output}")
    endif()
    file(SHA512 "${tarball}" actual)
    if(NOT actual STREQUAL SHA512)
        file(REMOVE "${tarball}")
        message(FATAL_ERROR "swagger-ui-dist ${VERSION}: the package's SHA-512 is ${actual}, expected ${SHA512}")
    endif()
endif()

set(unpack "${DEST}/unpack")
file(REMOVE_RECURSE "${unpack}")
file(MAKE_DIRECTORY "${unpack}")
execute_process(COMMAND "${CMAKE_COMMAND}" -E tar xzf "${tarball}" WORKING_DIRECTORY "${unpack}" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "Could not unpack ${tarball}")
endif()
foreach(file IN LISTS FILES)
    if(NOT EXISTS "${unpack}/package/${file}")
        message(FATAL_ERROR "swagger-ui-dist ${VERSION} has no ${file}")
    endif()
    file(COPY_FILE "${unpack}/package/${file}" "${DEST}/${file}")
endforeach()
file(REMOVE_RECURSE "${unpack}")
