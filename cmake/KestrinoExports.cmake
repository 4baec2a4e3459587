# Shared libraries that export only their marked public interface.

# kestrino_hidden_visibility(<target>): compiles the target's sources with hidden visibility, so
# that only declarations marked for export reach the dynamic symbol table of a shared library
# built from them. Position-independent, as a shared library needs.
function(kestrino_hidden_visibility target)
    set_target_properties(${target} PROPERTIES
        CXX_VISIBILITY_PRESET hidden
        VISIBILITY_INLINES_HIDDEN ON
        POSITION_INDEPENDENT_CODE ON)
endfunction()

# kestrino_check_exported_symbols(<shared library target> <allowlist>): a test that fails when the
# library exports a symbol that no pattern of the allowlist matches. The allowlist holds one
# extended regular expression per line, matched against the whole demangled name; "#" starts a
# comment line.
function(kestrino_check_exported_symbols target allowlist)
    add_test(NAME ${target}_exported_symbols
        COMMAND ${PROJECT_SOURCE_DIR}/cmake/check_exported_symbols.sh
            ${CMAKE_NM} $<TARGET_FILE:${target}> ${allowlist})
    kestrino_label_tests(unit ${target}_exported_symbols)
endfunction()

# kestrino_export_map(<shared library target> <version script>): links the library with a linker
# version script that names the symbols it exports, and relinks it when the script changes.
function(kestrino_export_map target map)
    target_link_options(${target} PRIVATE "LINKER:--version-script=${map}")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
endfunction()
