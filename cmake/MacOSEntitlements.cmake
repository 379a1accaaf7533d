# The application group of a macOS build (KESTO_MACOS_APP_GROUP) and the entitlements file that
# KestoHost is signed with for it (scripts/sign-macos.sh). From macOS 15 a process that is not
# in a group is asked (or refused) before it uses the group's container, and a browser starts
# the host as a process of its own: the host must claim the group itself, in its signature.
#
# Included by src/platform/CMakeLists.txt, and runnable on its own:
#
#   cmake -DKESTO_MACOS_APP_GROUP=TEAMID.com.pellatin.kesto -DOUTPUT=KestoHost.entitlements \
#         -P cmake/MacOSEntitlements.cmake

# Fails the configure step for a text that is no application group identifier; warns for the
# iOS-style form, which the bare KestoHost cannot use.
function(kesto_check_app_group group)
  if(NOT group MATCHES "^[A-Za-z0-9][A-Za-z0-9.-]*$")
    message(FATAL_ERROR "KESTO_MACOS_APP_GROUP: '${group}' is not an application group identifier")
  endif()
  if(group MATCHES "^group\\.")
    message(WARNING "KESTO_MACOS_APP_GROUP: '${group}' is a group.* identifier, which macOS grants only "
                    "through a provisioning profile; a bare executable such as KestoHost carries none. "
                    "Use the Team ID form, TEAMID.name (TEAMID being the signing team's).")
  endif()
endfunction()

# Writes the host's entitlements for GROUP to OUTPUT: a property list in Apple's XML form, LF
# line ends, no comment, no byte-order mark (codesign and the notary service want nothing else).
function(kesto_write_host_entitlements group output)
  kesto_check_app_group("${group}")
  set(KESTO_MACOS_APP_GROUP "${group}")
  configure_file("${CMAKE_CURRENT_FUNCTION_LIST_DIR}/KestoHost.entitlements.in" "${output}" @ONLY NEWLINE_STYLE LF)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT DEFINED KESTO_MACOS_APP_GROUP OR NOT DEFINED OUTPUT)
    message(FATAL_ERROR "usage: cmake -DKESTO_MACOS_APP_GROUP=GROUP -DOUTPUT=FILE -P ${CMAKE_CURRENT_LIST_FILE}")
  endif()
  kesto_write_host_entitlements("${KESTO_MACOS_APP_GROUP}" "${OUTPUT}")
endif()
