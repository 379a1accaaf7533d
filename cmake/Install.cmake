include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KESTO_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/KestoIPC)

install(TARGETS KestoIPC EXPORT KestoIPCTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/kesto DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT KestoIPCTargets NAMESPACE Kesto:: DESTINATION ${KESTO_CMAKE_INSTALL_DIR})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/KestoIPCConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/KestoIPCConfig.cmake
                              INSTALL_DESTINATION ${KESTO_CMAKE_INSTALL_DIR})
# Before 1.0 a minor version may change the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/KestoIPCConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/KestoIPCConfig.cmake ${PROJECT_BINARY_DIR}/KestoIPCConfigVersion.cmake
        DESTINATION ${KESTO_CMAKE_INSTALL_DIR})

# The prefix is found from the .pc file's own place, so `cmake --install --prefix` relocates it.
file(RELATIVE_PATH KESTO_PC_PREFIX_FROM_PCDIR "/kesto/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/kesto")
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(KESTO_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(KESTO_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/kesto-ipc.pc.in ${PROJECT_BINARY_DIR}/kesto-ipc.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kesto-ipc.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS KestoHost RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The registration tool looks for KestoHost beside itself, so both go to the same folder.
if(TARGET kesto-register)
  install(TARGETS kesto-register RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
# The conformance checker carries the shared test vectors inside and needs nothing else.
if(TARGET kesto-conformance)
  install(TARGETS kesto-conformance RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
