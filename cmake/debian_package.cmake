# `cpack -G DEB` in a build folder makes the Debian package of what `cmake --install` puts in
# place, under /usr. The runtime dependencies come from the program's libraries
# (dpkg-shlibdeps), so they follow whatever the build machine links against.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tavrin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# The package's own revision: the first package of a program version is 1. Debian's changelog
# (packaging/changelog) names the same version.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(TAVRIN_PACKAGE_MAINTAINER "Tavrin developers <tavrin@example.org>"
    CACHE STRING "The package's Maintainer line")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TAVRIN_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "conversations among local language models")
# Debian wants the long description's lines at most 80 characters wide.
set(CPACK_PACKAGE_DESCRIPTION
    "Tavrin stages a turn-taking conversation among several language models
that a local Ollama server offers. The user types a topic, picks the models
and their speaking order, and chooses a mode (discussion, debate, brainstorm,
analysis or adversarial review), a turn limit and whether to end on
consensus. Each reply streams into the window; after every round a local
heuristic decides whether the models agree.

Sessions are saved automatically and can be saved or opened as JSON or as an
HTML transcript. The program needs an Ollama server to talk to; without one,
its window opens and says so.")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Plugins that Qt loads at run time, which dpkg-shlibdeps cannot see from the program: the SVG
# icon engine and image format. The xcb platform and the other image formats come with
# libqt6gui6. The package check follows every library these plugins load.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libqt6svg6")
# A package carries no debugging symbols in its program.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# Folders as Debian wants them (0755) whatever the umask of the build.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})

include(CPack)
