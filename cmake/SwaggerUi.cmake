# The documentation page's assets: npm's swagger-ui-dist, pinned here and nowhere else. The build
# fetches the package with `npm pack` into the build tree (from npm's cache when it is there, so a
# build without network works once the package has been fetched) and checks its SHA-512.
set(KESTRINO_SWAGGER_UI_VERSION 5.35.0)
set(KESTRINO_SWAGGER_UI_SHA512
    534eaba4cb56f55dd73c638179a993512af4674f63317e0826e00da44fc465b021c341bc0a0c2bcd4e18997927fe1d3008336c5dd19aad334d1c2dec53cc9551)

# The files the hub serves, and the licence texts that travel with them.
set(KESTRINO_SWAGGER_UI_FILES
    swagger-ui-bundle.js swagger-ui.css LICENSE NOTICE swagger-ui-bundle.js.LICENSE.txt)

set(KESTRINO_SWAGGER_UI_DIR "${CMAKE_BINARY_DIR}/third_party/swagger-ui-dist-${KESTRINO_SWAGGER_UI_VERSION}")

# kestrino_swagger_ui_fetch(<out-var>): adds the command that fetches and unpacks the package and
# sets <out-var> to the list of unpacked files.
function(kestrino_swagger_ui_fetch out_var)
    find_program(KESTRINO_NPM npm)
    if(NOT KESTRINO_NPM)
        message(FATAL_ERROR "npm is needed to fetch swagger-ui-dist for the API documentation page (Debian package npm)")
    endif()
    set(outputs)
    foreach(file IN LISTS KESTRINO_SWAGGER_UI_FILES)
        list(APPEND outputs "${KESTRINO_SWAGGER_UI_DIR}/${file}")
    endforeach()
    add_custom_command(
        OUTPUT ${outputs}
        COMMAND ${CMAKE_COMMAND}
            -DNPM=${KESTRINO_NPM}
            -DVERSION=${KESTRINO_SWAGGER_UI_VERSION}
            -DSHA512=${KESTRINO_SWAGGER_UI_SHA512}
            -DDEST=${KESTRINO_SWAGGER_UI_DIR}
            "-DFILES=${KESTRINO_SWAGGER_UI_FILES}"
            -P ${PROJECT_SOURCE_DIR}/cmake/fetch_swagger_ui.cmake
        DEPENDS ${PROJECT_SOURCE_DIR}/cmake/fetch_swagger_ui.cmake ${PROJECT_SOURCE_DIR}/cmake/SwaggerUi.cmake
        COMMENT "Fetching swagger-ui-dist ${KESTRINO_SWAGGER_UI_VERSION}"
        VERBATIM)
    set(${out_var} ${outputs} PARENT_SCOPE)
endfunction()
