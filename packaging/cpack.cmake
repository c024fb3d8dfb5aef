# Debian packages `quillon` and `braxel`, one per CPack component: `bash scripts/package.sh`
# writes them into build/packages/. Dependencies come from the binaries through dpkg-shlibdeps;
# what the programs load only when asked (SDL for sound output, the movie libraries) is named
# here. braxel-window, its desktop entry and icon go into the braxel package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME hockeytools)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Hockey tools developers")
set(CPACK_PACKAGE_CONTACT "Hockey tools developers <hockeytools@example.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL quillon braxel)
set(CPACK_DEB_COMPONENT_INSTALL ON)

set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)

set(CPACK_DEBIAN_QUILLON_PACKAGE_NAME quillon)
set(CPACK_DEBIAN_QUILLON_PACKAGE_SECTION sound)
# SDL is opened when sound is first played (preview, play); without it the other commands work.
set(CPACK_DEBIAN_QUILLON_PACKAGE_DEPENDS "libsdl2-2.0-0")
# The sound of movies (.mov, .mp4, .m4a) is read through the movie libraries when they are there,
# by the major versions of the headers the binding was built with.
set(movielibs)
foreach(lib avformat avcodec swresample avutil)
  execute_process(COMMAND pkg-config --modversion lib${lib} OUTPUT_VARIABLE version
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
  if(NOT failed AND version MATCHES "^([0-9]+)\\.")
    list(APPEND movielibs "lib${lib}${CMAKE_MATCH_1}")
  endif()
endforeach()
list(JOIN movielibs ", " movielibs)
set(CPACK_DEBIAN_QUILLON_PACKAGE_RECOMMENDS "${movielibs}")
set(CPACK_COMPONENT_QUILLON_DESCRIPTION
    "turn music files into the hockey game's ditty streams
quillon converts a player's own music (WAV, AIFF, MP3, MP2, Ogg Vorbis,
FLAC, Opus and the sound of movies) into the game's .asf stream of QV-XA
ADPCM sound, ready for the game's ditty folders, with crop, fades and the
arena reverb amount. It previews the result through its own audio engine
with the game's arena reverb.
.
It has a window and a command line that also describes, converts and
bundles the game's other sound formats.")

set(CPACK_DEBIAN_BRAXEL_PACKAGE_NAME braxel)
set(CPACK_DEBIAN_BRAXEL_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_BRAXEL_DESCRIPTION
    "pack archive and image pack tool for a hockey game
braxel lists, extracts, adds, replaces and deletes the files of the
hockey game's pack archives, compresses and decompresses files with the
game's compression, extracts the pictures of its SHPI image packs as PNG,
BMP, GIF or PCX files and builds image packs from picture files. It also
builds patch files and adds player face photos. braxel-window browses
the same files in a window, with every picture shown.")

include(CPack)
