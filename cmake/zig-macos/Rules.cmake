# Loaded after CMake's own rules for the compiler (CMAKE_USER_MAKE_RULES_OVERRIDE in
# cmake/ZigMacOS.cmake). CMake asks Apple's clang for its implicit paths with "-v -Wl,-v";
# Zig's linker refuses -v, and Zig's compiler says what matters with -v alone.
foreach(lang C CXX)
  set(CMAKE_${lang}_VERBOSE_FLAG "-v")
endforeach()
