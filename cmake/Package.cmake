# The Debian packages, built with `cpack -G DEB` (or `cpack --preset deb`) in a build directory:
#   kesto      KestoHost, kesto-register, kesto-send and, when KESTO_EXTENSION_IDS is set, the
#              machine-wide manifests that let the browsers start the host for those extensions
#   kesto-dev  the library, its headers, its CMake package and its pkg-config file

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
    foreach(folder IN ITEMS /etc/opt/chrome/native-messaging-hosts /etc/chromium/native-messaging-hosts
                            /etc/opt/edge/native-messaging-hosts)
      install(FILES ${PROJECT_BINARY_DIR}/manifests/chromium/com.pellatin.kesto.json DESTINATION ${folder}
              COMPONENT runtime EXCLUDE_FROM_ALL)
    endforeach()
  endif()
  if(firefox_ids)
    kesto_manifest(${PROJECT_BINARY_DIR}/manifests/firefox/com.pellatin.kesto.json allowed_extensions "${firefox_ids}")
    install(FILES ${PROJECT_BINARY_DIR}/manifests/firefox/com.pellatin.kesto.json
            DESTINATION /usr/lib/mozilla/native-messaging-hosts COMPONENT runtime EXCLUDE_FROM_ALL)
  endif()
endif()

set(CPACK_PACKAGE_NAME kesto)
set(CPACK_PACKAGE_VENDOR Pellatin)
set(CPACK_PACKAGE_CONTACT "Kesto developers <kesto@pellatin.com>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${KESTO_PACKAGE_PREFIX})
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME kesto)
# The first line of each package's description is the project's description.
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "The native-messaging host and the tools. KestoHost relays an extension's
messages to the Kesto application over a per-user Unix socket. kesto-register registers the
host with the installed browsers; kesto-send talks to the application as a browser would.")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
# gtk-launch starts the application by its desktop entry when it is not running.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS libgtk-3-bin)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME kesto-dev)
set(CPACK_DEBIAN_DEV_DESCRIPTION "The library for applications, KestoIPC: the frame codec, the socket's
location, a blocking client, an asynchronous server and the message records, as a static
library with its headers, CMake package (KestoIPC) and pkg-config file (kesto-ipc); and its C
interface (kesto/ipc.h) as the shared library libkesto-ipc (pkg-config file kesto-ipc-c).")
# The records' coding is templated on nlohmann/json, so its headers are part of the interface.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "nlohmann-json3-dev (>= 3.10)")
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
include(CPack)
