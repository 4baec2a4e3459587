# `cmake --install <build> --prefix P` (DESTDIR honoured) lays out a working hub:
#   P/bin/kestrino                         finds the two libraries through its RPATH ($ORIGIN/../lib)
#   P/lib/libdevscout.so*, libsockweave.so*
#   P/include/devscout, P/include/sockweave the libraries' public headers
#   P/share/kestrino/www/vantrel           the web root
#   P/share/kestrino/translations_json     the tray menu's translations
#   P/share/applications/kestrino.desktop  the launcher, also the handler of kestrino:// links
#   P/share/icons/hicolor/...              the tray's icon
# The program finds share/kestrino from its own folder, so the prefix is chosen at install time.
include(GNUInstallDirs)

set_target_properties(kestrino PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
# devscout needs sockweave, which lies beside it.
set_target_properties(devscout PROPERTIES INSTALL_RPATH "$ORIGIN")

install(TARGETS kestrino RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS devscout sockweave
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Development)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/devscout/include/devscout ${PROJECT_SOURCE_DIR}/sockweave/include/sockweave
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Development)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/www ${PROJECT_SOURCE_DIR}/translations_json
    DESTINATION ${CMAKE_INSTALL_DATADIR}/kestrino)

install(FILES ${PROJECT_SOURCE_DIR}/src/service/tray/tray_icon.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/48x48/apps RENAME kestrino.png)
install(FILES ${PROJECT_SOURCE_DIR}/desktop/kestrino.svg
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

# The launcher names the program by its full installed path, known only at install time (the
# prefix may be given then). Its text is made in memory and written straight to its destination:
# the install writes nothing into the build tree, which may be read-only (another user's, or a
# read-only mount). CMake lists it in install_manifest.txt like any installed file.
install(CODE "
    set(desktop_template \"${PROJECT_SOURCE_DIR}/desktop/kestrino.desktop.in\")
    set(bindir \"${CMAKE_INSTALL_BINDIR}\")
    set(datadir \"${CMAKE_INSTALL_DATADIR}\")
")
install(CODE [[
    if(IS_ABSOLUTE "${bindir}")
        set(KESTRINO_DESKTOP_EXEC "${bindir}/kestrino")
    else()
        set(KESTRINO_DESKTOP_EXEC "${CMAKE_INSTALL_PREFIX}/${bindir}/kestrino")
    endif()
    # A path with a space or a quote would need the launcher's quoting rules.
    if(KESTRINO_DESKTOP_EXEC MATCHES "[ \"'\\\\`$]")
        message(FATAL_ERROR "The launcher cannot name ${KESTRINO_DESKTOP_EXEC}: choose a prefix without spaces or quotes")
    endif()
    file(READ "${desktop_template}" desktop_text)
    string(CONFIGURE "${desktop_text}" desktop_text @ONLY)
    if(IS_ABSOLUTE "${datadir}")
        set(applications "${datadir}/applications")
    else()
        set(applications "${CMAKE_INSTALL_PREFIX}/${datadir}/applications")
    endif()
    set(desktop_file "$ENV{DESTDIR}${applications}/kestrino.desktop")
    message(STATUS "Installing: ${desktop_file}")
    file(WRITE "${desktop_file}" "${desktop_text}")
    file(CHMOD "${desktop_file}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    # The manifest names installed files by their final path, without DESTDIR.
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${applications}/kestrino.desktop")
]])
