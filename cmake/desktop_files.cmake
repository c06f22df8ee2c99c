# What a desktop needs besides the program: the menu entry, the icon in the icon theme, the
# software centre's metadata, and the documents a Debian system expects beside every package.
# The entry, the icon and the metadata share one name, so a desktop ties them together.
set(TAVRIN_APP_ID io.github.tavrin.Tavrin)
set(TAVRIN_PACKAGING ${CMAKE_CURRENT_SOURCE_DIR}/packaging)
set(TAVRIN_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/tavrin)

install(FILES ${TAVRIN_PACKAGING}/${TAVRIN_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${TAVRIN_PACKAGING}/${TAVRIN_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

set(TAVRIN_ICONS ${CMAKE_INSTALL_DATADIR}/icons/hicolor)
foreach(size 48x48 128x128)
  install(FILES ${TAVRIN_PACKAGING}/icons/${size}.png DESTINATION ${TAVRIN_ICONS}/${size}/apps
          RENAME ${TAVRIN_APP_ID}.png)
endforeach()
install(FILES app_icon.png DESTINATION ${TAVRIN_ICONS}/256x256/apps RENAME ${TAVRIN_APP_ID}.png)
install(FILES ${TAVRIN_PACKAGING}/icons/${TAVRIN_APP_ID}.svg DESTINATION ${TAVRIN_ICONS}/scalable/apps)

install(FILES ${TAVRIN_PACKAGING}/copyright DESTINATION ${TAVRIN_DOC_DIR})

# Debian keeps the changelog and manual pages compressed, without a name or time stamp inside,
# so the same sources give the same bytes.
find_program(TAVRIN_GZIP gzip REQUIRED)
set(TAVRIN_GZIPPED)
foreach(pair "changelog:changelog.Debian" "tavrin.1:tavrin.1")
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 source)
  list(GET pair 1 target)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/packaging/${target}.gz)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/packaging
    COMMAND ${CMAKE_COMMAND} -E copy ${TAVRIN_PACKAGING}/${source} ${CMAKE_CURRENT_BINARY_DIR}/packaging/${target}
    COMMAND ${TAVRIN_GZIP} -9nf ${CMAKE_CURRENT_BINARY_DIR}/packaging/${target}
    DEPENDS ${TAVRIN_PACKAGING}/${source}
    VERBATIM)
  list(APPEND TAVRIN_GZIPPED ${out})
endforeach()
add_custom_target(tavrin_gzipped_docs ALL DEPENDS ${TAVRIN_GZIPPED})
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.Debian.gz DESTINATION ${TAVRIN_DOC_DIR})
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/tavrin.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
