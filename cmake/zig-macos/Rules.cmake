# Loaded after CMake's own rules for the compiler (CMAKE_USER_MAKE_RULES_OVERRIDE in
# cmake/ZigMacOS.cmake). CMake asks Apple's clang for its implicit paths with "-v -Wl,-v";
# Zig's linker refuses -v, and Zig's compiler says what matters with -v alone.
foreach(lang C CXX)
  set(CMAKE_${lang}_VERBOSE_FLAG "-v")
endforeach()
# CMake learns the macOS version from the build machine, which has none, takes it for one older
# than 10.5 and gives no rpaths, so a library could not get an @rpath install name. Zig's target
# (macOS 11 and later) has them.
foreach(lang C CXX)
  set(CMAKE_SHARED_LIBRARY_RUNTIME_${lang}_FLAG "-Wl,-rpath,")
endforeach()
