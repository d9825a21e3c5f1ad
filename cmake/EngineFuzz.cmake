# ENGINE_FUZZ: builds the libFuzzer harnesses of fuzz/ (clang only). Everything is compiled for
# coverage with AddressSanitizer and UndefinedBehaviorSanitizer; only the harnesses link the
# fuzzing engine itself.
option(ENGINE_FUZZ "Build the libFuzzer harnesses in fuzz/ (needs clang)" OFF)
if(ENGINE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT CMAKE_C_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ENGINE_FUZZ needs clang: configure with -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14")
  endif()
  if(ENGINE_SANITIZE)
    message(FATAL_ERROR "ENGINE_FUZZ brings its own sanitizers; leave ENGINE_SANITIZE empty")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=address,undefined)
endif()
