# The Debian packages, built with `cpack -G DEB` (or `cpack --preset deb`) in a build directory:
#   kesto      KestoHost, kesto-register, kesto-send, kesto-conformance, their man pages and, when
#              KESTO_EXTENSION_IDS is set, the machine-wide manifests that let the browsers start
#              the host for those extensions
#   libkesto-ipc1  the shared library of the C interface, libkesto-ipc.so.1, what a C application
#              or a language binding loads at run time
#   kesto-dev  the static library, its headers, its CMake package, its pkg-config files and the
#              link libkesto-ipc.so to libkesto-ipc1's library
#   python3-kesto-ipc  the Python package kesto_ipc, on libkesto-ipc1's library
# All pass lintian; packaging/debian/ holds their copyright, changelog, maintainer scripts,
# the ldconfig trigger and the lintian overrides, each with its reason.

set(KESTO_EXTENSION_IDS "" CACHE STRING
    "Extensions the packaged machine-wide manifests allow (a ;-list of Chromium ids and Firefox add-on ids)")
set(KESTO_PACKAGE_PREFIX /usr CACHE PATH "Prefix that the Debian packages install into")

# The manifests name the host by its absolute path, so they belong to the package's prefix and
# are installed only as part of it (EXCLUDE_FROM_ALL), never by a plain `cmake --install`, whose
# prefix may differ. By hand, `kesto-register --system` writes them for the installed host.
if(KESTO_EXTENSION_IDS AND NOT APPLE)
  set(chromium_origins "")
  set(firefox_ids "")
  foreach(id IN LISTS KESTO_EXTENSION_IDS)
    string(LENGTH "${id}" length)
    if(length EQUAL 32 AND id MATCHES "^[a-p]+$")
      list(APPEND chromium_origins "\"chrome-extension://${id}/\"")
    elseif(id MATCHES "^[A-Za-z0-9._+-]*@[A-Za-z0-9._-]+$" OR id MATCHES "^{[0-9A-Fa-f-]+}$")
      list(APPEND firefox_ids "\"${id}\"")
    else()
      message(FATAL_ERROR "KESTO_EXTENSION_IDS: \"${id}\" is neither a Chromium extension id (32 letters a-p) "
                          "nor a Firefox add-on id (name@domain or {uuid})")
    endif()
  endforeach()

  set(host_path "${KESTO_PACKAGE_PREFIX}/${CMAKE_INSTALL_BINDIR}/KestoHost")
  # The same form as kesto-register writes.
  function(kesto_manifest file key entries)
    list(JOIN entries ",\n    " joined)
    file(WRITE ${file} "{\n  \"name\": \"com.pellatin.kesto\",\n  \"description\": \"Kesto browser bridge\",\n"
                       "  \"path\": \"${host_path}\",\n  \"type\": \"stdio\",\n  \"${key}\": [\n    ${joined}\n  ]\n}\n")
  endfunction()

  # The machine-wide folders that each browser documents for Linux.
  if(chromium_origins)
    kesto_manifest(${PROJECT_BINARY_DIR}/manifests/chromium/com.pellatin.kesto.json allowed_origins "${chromium_origins}")
    # Chrome and Edge read only /etc/opt, where Debian's policy lets no package put a file, and a
    # conffile in /etc would outlive the host it names and wait for an admin's edit that no one
    # should make (the allowed extensions are fixed here, at build time). So the package ships the
    # manifest under /usr/share, its postinst copies it into each browser's folder and its postrm
    # removes the copies again on remove and on purge.
    set(KESTO_CHROMIUM_MANIFEST_FOLDERS
        "/etc/opt/chrome/native-messaging-hosts /etc/chromium/native-messaging-hosts /etc/opt/edge/native-messaging-hosts")
    set(KESTO_CHROMIUM_MANIFEST ${KESTO_PACKAGE_PREFIX}/share/kesto/native-messaging-hosts/com.pellatin.kesto.json)
    install(FILES ${PROJECT_BINARY_DIR}/manifests/chromium/com.pellatin.kesto.json
            DESTINATION share/kesto/native-messaging-hosts COMPONENT runtime EXCLUDE_FROM_ALL)
    configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/postinst.in ${PROJECT_BINARY_DIR}/debian/postinst @ONLY)
    set(kesto_runtime_scripts ${PROJECT_BINARY_DIR}/debian/postinst)
  endif()
  if(firefox_ids)
    kesto_manifest(${PROJECT_BINARY_DIR}/manifests/firefox/com.pellatin.kesto.json allowed_extensions "${firefox_ids}")
    install(FILES ${PROJECT_BINARY_DIR}/manifests/firefox/com.pellatin.kesto.json
            DESTINATION /usr/lib/mozilla/native-messaging-hosts COMPONENT runtime EXCLUDE_FROM_ALL)
  endif()
endif()

# Man pages, made from each program's --help and --version by help2man at build time. Packages
# need them; a plain build and `cmake --install` do without when help2man is missing.
set(KESTO_PROGRAMS KestoHost kesto-register kesto-send kesto-conformance)
set(KESTO_MAN_NAME_KestoHost "native-messaging host of the Kesto browser bridge")
set(KESTO_MAN_NAME_kesto-register "register KestoHost with the installed browsers")
set(KESTO_MAN_NAME_kesto-send "send messages to the Kesto application as a browser would")
set(KESTO_MAN_NAME_kesto-conformance "check that an application speaks the Kesto protocol on its socket")
find_program(KESTO_HELP2MAN help2man)
find_program(KESTO_GZIP gzip)
# Not from programs built with a sanitizer, whose report at exit would fail the build.
if(KESTO_HELP2MAN AND KESTO_GZIP AND NOT CMAKE_CROSSCOMPILING AND NOT APPLE AND NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize")
  set(man_pages "")
  foreach(program IN LISTS KESTO_PROGRAMS)
    if(NOT TARGET ${program})
      continue()
    endif()
    set(page ${PROJECT_BINARY_DIR}/man/${program}.1)
    add_custom_command(OUTPUT ${page}.gz
                       COMMAND ${KESTO_HELP2MAN} --no-info --name=${KESTO_MAN_NAME_${program}} --output=${page}
                               $<TARGET_FILE:${program}>
                       COMMAND ${KESTO_GZIP} -9nf ${page}
                       DEPENDS ${program} VERBATIM)
    list(APPEND man_pages ${page}.gz)
  endforeach()
  add_custom_target(kesto_man_pages ALL DEPENDS ${man_pages})
  install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
else()
  message(STATUS "No man pages (they need help2man and a build without sanitizers), and so no Debian packages")
  set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/debian/needs-man-pages.cmake)
endif()

# python3-kesto-ipc: the Python package (bindings/python), pure Python on libkesto-ipc1's library,
# where Debian's python3 finds it, with the metadata that importlib.metadata and pip read. Only in
# the Debian package: elsewhere pip installs it.
if(NOT APPLE)
  set(python_folder lib/python3/dist-packages)
  install(FILES ${PROJECT_SOURCE_DIR}/bindings/python/kesto_ipc/__init__.py
                ${PROJECT_SOURCE_DIR}/bindings/python/kesto_ipc/py.typed
          DESTINATION ${python_folder}/kesto_ipc COMPONENT python EXCLUDE_FROM_ALL)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/python3-kesto-ipc.METADATA.in
                 ${PROJECT_BINARY_DIR}/debian/python3-kesto-ipc/dist-info/METADATA @ONLY)
  file(WRITE ${PROJECT_BINARY_DIR}/debian/python3-kesto-ipc/dist-info/top_level.txt "kesto_ipc\n")
  # pip leaves alone what it did not install.
  file(WRITE ${PROJECT_BINARY_DIR}/debian/python3-kesto-ipc/dist-info/INSTALLER "debian\n")
  install(DIRECTORY ${PROJECT_BINARY_DIR}/debian/python3-kesto-ipc/dist-info/
          DESTINATION ${python_folder}/kesto_ipc-${PROJECT_VERSION}.dist-info COMPONENT python EXCLUDE_FROM_ALL)
  foreach(script IN ITEMS postinst prerm)
    configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/python3-kesto-ipc.${script}
                   ${PROJECT_BINARY_DIR}/debian/python3-kesto-ipc/${script} COPYONLY)
  endforeach()
endif()

# Each package's copyright file and Debian changelog, which Debian wants compressed.
if(NOT APPLE)
  if(KESTO_GZIP)
    file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/debian)
    execute_process(COMMAND ${KESTO_GZIP} -9nc ${PROJECT_SOURCE_DIR}/packaging/debian/changelog
                    OUTPUT_FILE ${PROJECT_BINARY_DIR}/debian/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog)
  endif()
  set(doc_components runtime shlib dev python)
  set(doc_packages kesto libkesto-ipc1 kesto-dev python3-kesto-ipc)
  foreach(component package IN ZIP_LISTS doc_components doc_packages)
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.gz
            DESTINATION share/doc/${package} COMPONENT ${component} EXCLUDE_FROM_ALL)
  endforeach()
  # postrm says, on removal, that per-user manifests stay and how to remove them; with
  # extension ids it also removes the copies that postinst made.
  configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/postrm.in ${PROJECT_BINARY_DIR}/debian/postrm @ONLY)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${kesto_runtime_scripts} ${PROJECT_BINARY_DIR}/debian/postrm)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/kesto.lintian-overrides DESTINATION share/lintian/overrides
          RENAME kesto COMPONENT runtime EXCLUDE_FROM_ALL)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/libkesto-ipc1.lintian-overrides
          DESTINATION share/lintian/overrides RENAME libkesto-ipc1 COMPONENT shlib EXCLUDE_FROM_ALL)
endif()

set(CPACK_PACKAGE_NAME kesto)
set(CPACK_PACKAGE_VENDOR Pellatin)
set(CPACK_PACKAGE_CONTACT "Kesto developers <kesto@pellatin.com>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# The MIT licence: each Debian package carries it in its copyright file (packaging/debian/copyright,
# License: Expat); these name it for the generators that show or record a licence.
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RPM_PACKAGE_LICENSE MIT)
set(CPACK_PACKAGING_INSTALL_PREFIX ${KESTO_PACKAGE_PREFIX})
set(CPACK_COMPONENTS_ALL runtime shlib dev)
if(NOT APPLE)
  list(APPEND CPACK_COMPONENTS_ALL python)
endif()
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
# The programs lose their symbol tables (an optimised build carries no debug information to
# split off); the static library keeps its own, which CMake never strips.
set(CPACK_STRIP_FILES ON)
# A shared library in the packages gets its shlibs file and the ldconfig trigger.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME kesto)
# The first line of each package's description is the project's description; Debian wants the
# lines of the rest no longer than 80 characters.
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "The native-messaging host and the tools. KestoHost relays an extension's
messages to the Kesto application over a per-user Unix socket. kesto-register
registers the host with the installed browsers, kesto-send talks to the
application as a browser would, and kesto-conformance checks that an
application speaks the protocol.")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
# gtk-launch starts the application by its desktop entry when it is not running. Suggested, not
# recommended: on a system without GTK it brings in about a hundred packages (systemd among
# them), while the host works without it and only cannot start an application that is down;
# a desktop that runs a GTK application has it already.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SUGGESTS libgtk-3-bin)
# The package of a shared library is named after its soname, so that a new ABI version makes a
# new package that can be installed beside the old one. Its shlibs file tells dpkg-shlibdeps
# which package an application linked to libkesto-ipc.so.1 needs. ldconfig runs by the trigger
# that libc-bin handles, once for all packages that dpkg sets up together.
set(CPACK_DEBIAN_SHLIB_PACKAGE_NAME libkesto-ipc1)
set(CPACK_DEBIAN_SHLIB_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_SHLIB_DESCRIPTION "The shared library of the C interface of KestoIPC. libkesto-ipc.so.1 carries
the C interface (kesto/ipc.h) of the library for applications: the frame
codec, the socket's location, a blocking client and an asynchronous server,
for applications in C and for language bindings, which load it at run time.")
set(CPACK_DEBIAN_SHLIB_PACKAGE_SHLIBDEPS ON)
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/libkesto-ipc1.triggers ${PROJECT_BINARY_DIR}/debian/libkesto-ipc1/triggers
               COPYONLY)
set(CPACK_DEBIAN_SHLIB_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/debian/libkesto-ipc1/triggers)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME kesto-dev)
set(CPACK_DEBIAN_DEV_DESCRIPTION "The library for applications, KestoIPC: the frame codec, the socket's
location, a blocking client, an asynchronous server and the message records,
as a static library with its headers, CMake package (KestoIPC) and pkg-config
file (kesto-ipc); and its C interface (kesto/ipc.h) as the shared library
libkesto-ipc (pkg-config file kesto-ipc-c).")
set(CPACK_DEBIAN_DEV_PACKAGE_SHLIBDEPS ON)
# The records' coding is templated on nlohmann/json, so its headers are part of the interface.
# libkesto-ipc.so links to libkesto-ipc1's library of the very same build.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "nlohmann-json3-dev (>= 3.10), libkesto-ipc1 (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# The Python package loads libkesto-ipc1's library by its soname at run time (ctypes), which
# dpkg-shlibdeps cannot see: the dependency is written here. The package itself is pure Python.
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-kesto-ipc)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3 (>= 3.9), libkesto-ipc1 (>= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_PYTHON_DESCRIPTION "The Python package of KestoIPC, kesto_ipc. The application's side of the Kesto
browser bridge in Python: the socket server that the host relays each
extension message to, and the blocking client, on libkesto-ipc's C interface
through ctypes, typed (py.typed).")
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/debian/python3-kesto-ipc/postinst
                                              ${PROJECT_BINARY_DIR}/debian/python3-kesto-ipc/prerm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
