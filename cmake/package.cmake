# What travels with the binary: the licence and the notices of the code linked
# into it, the changelog, and the Debian package that `make deb` builds with
# CPack. Included after the kolvik target is defined.

set(kolvik_docdir share/doc/kolvik)
set(kolvik_notices ${CMAKE_BINARY_DIR}/notices)

get_target_property(kolvik_link_options kolvik LINK_OPTIONS)
if("-static" IN_LIST kolvik_link_options)
  set(KOLVIK_STATIC_BINARY ON)
else()
  set(KOLVIK_STATIC_BINARY OFF)
endif()

# The Debian package that owns a file here, its version, and its licence text
# (copied beside the notice as copyright.<name>). Sets <name>_line to the
# notice's line for it.
function(kolvik_notice name what file)
  set(line "  ${what}: not found on the build machine (${file})")
  find_program(KOLVIK_DPKG_QUERY dpkg-query)
  if(KOLVIK_DPKG_QUERY AND EXISTS "${file}")
    file(REAL_PATH "${file}" real)
    foreach(path "${file}" "${real}")
      execute_process(COMMAND ${KOLVIK_DPKG_QUERY} -S "${path}" OUTPUT_VARIABLE owner
                      RESULT_VARIABLE rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
      if(rc EQUAL 0)
        break()
      endif()
    endforeach()
    string(REGEX MATCH "^[^:,]+" pkg "${owner}")
    if(rc EQUAL 0 AND pkg AND EXISTS /usr/share/doc/${pkg}/copyright)
      execute_process(COMMAND ${KOLVIK_DPKG_QUERY} -W -f=\${Version} ${pkg} OUTPUT_VARIABLE version ERROR_QUIET)
      configure_file(/usr/share/doc/${pkg}/copyright ${kolvik_notices}/copyright.${name} COPYONLY)
      set(line "  ${what}, from Debian's ${pkg} ${version}: copyright.${name}")
    endif()
  endif()
  if(line MATCHES "not found")
    message(WARNING "kolvik: no licence text found for ${what}; the installed notices lack it")
  endif()
  set(${name}_line "${line}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${kolvik_notices})
file(READ ${CMAKE_SOURCE_DIR}/LICENSE kolvik_licence)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/LICENSE)
kolvik_notice(stb "stb_image (public domain or MIT)" "${STB_INCLUDE_DIRS}/stb_image.h")
set(kolvik_notice_text "kolvik ${PROJECT_VERSION}\n\n${kolvik_licence}
Other code in this binary
-------------------------

stb_image decodes the input images. It is compiled into kolvik from the
system's package, with faults of the packaged version mended at build time
(cmake/stbmend.cmake in kolvik's source):

${stb_line}
")
if(KOLVIK_STATIC_BINARY)
  execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=libc.a OUTPUT_VARIABLE kolvik_libc_archive
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  kolvik_notice(libpng "libpng (PNG Reference Library License version 2)" "${KOLVIK_PNG_ARCHIVE}")
  kolvik_notice(zlib "zlib (zlib licence)" "${KOLVIK_Z_ARCHIVE}")
  kolvik_notice(libdeflate "libdeflate (MIT licence)" "${KOLVIK_DEFLATE_ARCHIVE}")
  kolvik_notice(glibc "the GNU C Library (LGPL 2.1 or later, and others)" "${kolvik_libc_archive}")
  string(APPEND kolvik_notice_text "
This binary is linked statically: it also holds code of these libraries, as
built by Debian on the machine that built kolvik, under their own licences:

${libpng_line}
${zlib_line}
${libdeflate_line}
${glibc_line}

The GNU C Library's licence asks that a program linked with it statically can
be linked again with a changed library: kolvik's source, from which this
binary was built, serves for that. The GCC runtime libraries (libstdc++,
libgcc) are linked in under the GCC Runtime Library Exception.
")
else()
  string(APPEND kolvik_notice_text "
This binary uses libpng, zlib, libdeflate and the C library as shared
libraries of the system; the package names them in its dependencies.
")
endif()
file(WRITE ${kolvik_notices}/copyright "${kolvik_notice_text}")

install(DIRECTORY ${kolvik_notices}/ DESTINATION ${kolvik_docdir})
install(FILES CHANGELOG.md DESTINATION ${kolvik_docdir})

# cpack installs the project first; it needs the kolvik target built, not all.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kolvik)
set(CPACK_PACKAGE_VENDOR "the kolvik authors")
set(CPACK_PACKAGE_CONTACT "the kolvik authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "remap an image to a palette, or paint its palette ramps")
set(CPACK_PACKAGE_DESCRIPTION "kolvik reads one image (PNG, JPEG, GIF, TGA, BMP, PNM, PSD or PIC), replaces
the colour of every pixel by the exactly nearest colour of a palette (built in,
or read from an ACO, ASE, JASC-PAL, GIMP, paint.net, GIF or image file), and
writes an indexed PNG when it can. With -g it paints a sheet of the image's
colour ramps instead.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_STRIP_FILES ON)
# A static binary needs no library packages; a dynamic one gets its Depends
# from dpkg-shlibdeps (package dpkg-dev).
if(NOT KOLVIK_STATIC_BINARY)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)

if(TARGET kolviktests)
  target_compile_definitions(kolviktests PRIVATE KOLVIK_VERSION="${PROJECT_VERSION}"
    KOLVIK_BUILD_DIR="${CMAKE_BINARY_DIR}" KOLVIK_INSTRUMENTED=$<OR:$<BOOL:${KOLVIK_SANITIZE}>,$<BOOL:${KOLVIK_FUZZ}>>)
endif()
