# Installation and the Debian packages, one per part: the programs, the
# shared library, what building against the library needs, and the Python
# module. Manual pages and changelogs go in compressed, as Debian has them;
# each package carries the copyright file and the changelog in its
# documentation folder.
set(OMBRETTE_DOC_BUILD ${CMAKE_CURRENT_BINARY_DIR}/doc)
file(MAKE_DIRECTORY ${OMBRETTE_DOC_BUILD})
set(OMBRETTE_COMPRESSED "")
# The library's page carries the project's version.
configure_file(docs/ombrette.3 ${OMBRETTE_DOC_BUILD}/ombrette.3 @ONLY)
foreach(doc ombrette.1 ombrette.3 debian/changelog)
  get_filename_component(name ${doc} NAME)
  set(source ${PROJECT_SOURCE_DIR}/docs/${doc})
  if(doc STREQUAL "ombrette.3")
    set(source ${OMBRETTE_DOC_BUILD}/ombrette.3)
  endif()
  add_custom_command(OUTPUT ${OMBRETTE_DOC_BUILD}/${name}.gz
    COMMAND gzip -9n -c ${source} > ${OMBRETTE_DOC_BUILD}/${name}.gz
    DEPENDS ${source} VERBATIM)
  list(APPEND OMBRETTE_COMPRESSED ${OMBRETTE_DOC_BUILD}/${name}.gz)
endforeach()
add_custom_target(ombrette_docs ALL DEPENDS ${OMBRETTE_COMPRESSED})
# ombrette-mp's page is ombrette's.
file(CREATE_LINK ombrette.1.gz ${OMBRETTE_DOC_BUILD}/ombrette-mp.1.gz SYMBOLIC)

install(TARGETS ombrette RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)
if(TARGET ombrette-mp)
  install(TARGETS ombrette-mp RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)
endif()
install(FILES ${OMBRETTE_DOC_BUILD}/ombrette.1.gz ${OMBRETTE_DOC_BUILD}/ombrette-mp.1.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT programs)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/ombrette COMPONENT programs)

install(TARGETS libombrette_shared EXPORT ombrette-targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library NAMELINK_COMPONENT development)
install(TARGETS libombrette_static EXPORT ombrette-targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(FILES examples/convert.c DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libombrette-dev/examples
  COMPONENT development)
install(FILES ${OMBRETTE_PUBLIC_INCLUDE}/ombrette.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
install(FILES ${OMBRETTE_DOC_BUILD}/ombrette.3.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT development)
# pkg-config's file names the prefix it is installed under, as a plain
# path: written at install time, when the prefix (cmake --install --prefix,
# or the packages' /usr) is known. The build tree's copy names the
# configured prefix.
set(OMBRETTE_PC_PREFIX ${CMAKE_INSTALL_PREFIX})
configure_file(cmake/ombrette.pc.in ombrette.pc @ONLY)
install(CODE "
  set(OMBRETTE_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(CMAKE_INSTALL_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(CMAKE_INSTALL_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/cmake/ombrette.pc.in\"
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/ombrette.pc\" @ONLY)
" COMPONENT development)
include(CMakePackageConfigHelpers)
set(OMBRETTE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ombrette)
configure_package_config_file(cmake/ombrette-config.cmake.in ombrette-config.cmake
  INSTALL_DESTINATION ${OMBRETTE_CMAKE_DIR})
write_basic_package_version_file(ombrette-config-version.cmake COMPATIBILITY SameMajorVersion)
install(EXPORT ombrette-targets NAMESPACE ombrette:: DESTINATION ${OMBRETTE_CMAKE_DIR} COMPONENT development)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/ombrette-config.cmake ${CMAKE_CURRENT_BINARY_DIR}/ombrette-config-version.cmake
  DESTINATION ${OMBRETTE_CMAKE_DIR} COMPONENT development)

set(OMBRETTE_LIBRARY_PACKAGE libombrette${PROJECT_VERSION_MAJOR})
set(OMBRETTE_PACKAGES programs:ombrette library:${OMBRETTE_LIBRARY_PACKAGE} development:libombrette-dev)
if(OMBRETTE_PYTHON)
  list(APPEND OMBRETTE_PACKAGES python:python3-ombrette)
endif()
foreach(pair ${OMBRETTE_PACKAGES})
  string(REPLACE ":" ";" pair ${pair})
  list(GET pair 0 component)
  list(GET pair 1 package)
  install(FILES docs/debian/copyright ${OMBRETTE_DOC_BUILD}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
  string(TOUPPER ${component} COMPONENT)
  set(CPACK_DEBIAN_${COMPONENT}_PACKAGE_NAME ${package})
endforeach()

set(CPACK_PACKAGE_NAME ombrette)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "The ombrette authors <maintainers@ombrette.invalid>")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL programs library development)
if(OMBRETTE_PYTHON)
  list(APPEND CPACK_COMPONENTS_ALL python)
endif()
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")
# Each package has a synopsis and a description of its own (the first line
# is the synopsis).
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SECTION graphics)
set(CPACK_COMPONENT_PROGRAMS_DESCRIPTION "reduce PNG images to palette PNGs of at most 256 colours
ombrette converts PNG images, RGBA ones above all (web graphics, app icons,
sprites with soft translucent edges), to palette PNGs of at most 256 colours
with per-entry transparency. It picks the palette by median cut and maps
every pixel with Floyd-Steinberg error diffusion or to its nearest colour.
The output is usually a fraction of the input's size.
.
ombrette-mp is the same program with part of median cut on all processors.")
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
# The ldconfig trigger instead of the maintainer scripts that call ldconfig.
foreach(control triggers postinst postrm)
  configure_file(docs/debian/libombrette.${control} ${CMAKE_CURRENT_BINARY_DIR}/debian-library/${control} COPYONLY)
  list(APPEND CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_BINARY_DIR}/debian-library/${control})
endforeach()
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
configure_file(docs/debian/libombrette.lintian-overrides.in ${CMAKE_CURRENT_BINARY_DIR}/debian-library/lintian-overrides
  @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/debian-library/lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${OMBRETTE_LIBRARY_PACKAGE} COMPONENT library)
set(CPACK_COMPONENT_LIBRARY_DESCRIPTION "palette quantizer for RGBA images and PNG files (shared library)
libombrette reduces RGBA images and PNG files to palette images of at most
256 colours with per-entry transparency, as the ombrette program does, in
the calling process: on a buffer of pixels or on PNG bytes, from any number
of threads at once.")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${OMBRETTE_LIBRARY_PACKAGE} (= ${PROJECT_VERSION}), libpng-dev, zlib1g-dev")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "palette quantizer for RGBA images and PNG files (development files)
libombrette reduces RGBA images and PNG files to palette images of at most
256 colours with per-entry transparency, as the ombrette program does.
.
This package holds the header, the static library, the pkg-config and CMake
files and the manual page of the library.")
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
  "python3 (>= ${OMBRETTE_PY_VERSION}), python3 (<< ${Python3_VERSION_MAJOR}.${OMBRETTE_PY_NEXT_MINOR}), python3-pil, python3-numpy")
set(CPACK_COMPONENT_PYTHON_DESCRIPTION "palette quantizer for RGBA images and PNG files (Python 3 module)
The ombrette module reduces Pillow images, NumPy arrays and PNG files to
palette images of at most 256 colours with per-entry transparency, as the
ombrette program does, and converts batches of files on every processor.
.
It carries the library's code, so it does not depend on ${OMBRETTE_LIBRARY_PACKAGE}.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
