// Stand-in for macOS's <sysdir.h>, for the cross-build from Linux only (cmake/ZigMacOS.cmake puts
// this folder on the include path): Zig bundles the Darwin headers without this one. A build on
// a Mac uses the SDK's own header and never sees this file. The declarations are those of the
// sysdir(3) manual page; the constants are the SDK's values. libSystem provides the functions.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned int sysdir_search_path_enumeration_state;

typedef enum : unsigned int {
  SYSDIR_DIRECTORY_APPLICATION_SUPPORT = 14,
} sysdir_search_path_directory_t;

typedef enum : unsigned int {
  SYSDIR_DOMAIN_MASK_USER = 1UL << 0,
} sysdir_search_path_domain_mask_t;

sysdir_search_path_enumeration_state sysdir_start_search_path_enumeration(sysdir_search_path_directory_t dir,
                                                                          sysdir_search_path_domain_mask_t domainMask);
sysdir_search_path_enumeration_state sysdir_get_next_search_path_enumeration(sysdir_search_path_enumeration_state state,
                                                                             char* path);

#ifdef __cplusplus
}
#endif
