include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KESTO_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/KestoIPC)

# Three components, which the Debian packages are made of: "runtime" (the host and the tools,
# what a user runs), "shlib" (the shared library that C applications and language bindings load
# at run time: libkesto-ipc.so.1 and the file it names) and "dev" (what an application is built
# with, the unversioned libkesto-ipc.so among it). The shared library (Kesto::IPCShared) sits
# beside the static one; its name differs, so -lKestoIPC and Kesto::IPC still link C++ users
# statically.
install(TARGETS KestoIPC KestoIPCShared EXPORT KestoIPCTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT shlib NAMELINK_COMPONENT dev)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/kesto DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
install(EXPORT KestoIPCTargets NAMESPACE Kesto:: DESTINATION ${KESTO_CMAKE_INSTALL_DIR} COMPONENT dev)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/KestoIPCConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/KestoIPCConfig.cmake
                              INSTALL_DESTINATION ${KESTO_CMAKE_INSTALL_DIR})
# Before 1.0 a minor version may change the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/KestoIPCConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/KestoIPCConfig.cmake ${PROJECT_BINARY_DIR}/KestoIPCConfigVersion.cmake
        DESTINATION ${KESTO_CMAKE_INSTALL_DIR} COMPONENT dev)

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
# kesto-ipc-c: the C interface, <kesto/ipc.h> and the shared library, with no C++ flags.
configure_file(${CMAKE_CURRENT_LIST_DIR}/kesto-ipc-c.pc.in ${PROJECT_BINARY_DIR}/kesto-ipc-c.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kesto-ipc.pc ${PROJECT_BINARY_DIR}/kesto-ipc-c.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

install(TARGETS KestoHost RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
# The tools look for KestoHost beside themselves, so all go to the same folder. The examples and
# the demo application stay in the build tree; the conformance checker carries the shared test
# vectors inside and needs nothing else.
foreach(tool IN ITEMS kesto-register kesto-send kesto-conformance)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
  endif()
endforeach()
