# One library target per folder. Sources are every *.cpp of the folder except
# *_test.cpp; tests are the *_test.cpp files, built into one test program per
# folder and registered with CTest, labelled with the program's name.

set(QUARNEL_WARNINGS -Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers)
# With the sanitizers' instrumentation g++ 12 sees uninitialised reads inside
# std::optional that are not there; the plain build keeps the warning.
if(QUARNEL_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND QUARNEL_WARNINGS -Wno-maybe-uninitialized)
endif()

function(quarnel_warnings target)
  target_compile_options(${target} PRIVATE ${QUARNEL_WARNINGS})
endfunction()

# Test programs are compiled for debugging (-Og): their own code only drives
# the libraries and programs under test, which keep the build's optimization,
# and optimizing the tests' expanded assertions fully took half of the build's
# compile time. Not -O0: headers that change their classes' layout when
# nothing is optimized (simdjson's development checks) would then disagree
# with the libraries' copies.
function(quarnel_test_program target)
  quarnel_warnings(${target})
  target_compile_options(${target} PRIVATE -Og)
endfunction()

# quarnel_library(NAME [SHARED] DEPS dep... TEST_DEPS dep...)
function(quarnel_library name)
  cmake_parse_arguments(Q "SHARED" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  if(Q_SHARED AND srcs)
    add_library(${name} SHARED ${srcs})
  elseif(srcs)
    add_library(${name} STATIC ${srcs})
  else()
    add_library(${name} INTERFACE)
  endif()
  get_target_property(kind ${name} TYPE)
  if(kind STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${Q_DEPS})
  else()
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${Q_DEPS})
    quarnel_warnings(${name})
  endif()
  if(QUARNEL_BUILD_TESTS AND tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} ${Q_TEST_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
    quarnel_test_program(${name}_test)
    gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS ${name}_test)
  endif()
endfunction()

# quarnel_flatc(NAME schema.fbs...): compiles FlatBuffers schemas with flatc at
# build time into <build>/gen/<folder>/<schema>_fbs.h and makes NAME, an
# INTERFACE target that carries their include path ("<folder>/<schema>_fbs.h").
# The generated readers (with their in-place mutators) and verifiers are the
# only ones; the packers are written by hand (wire/).
function(quarnel_flatc name)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(outdir ${PROJECT_BINARY_DIR}/gen/${rel})
  set(outs)
  foreach(schema ${ARGN})
    get_filename_component(stem ${schema} NAME_WE)
    set(out ${outdir}/${stem}_fbs.h)
    add_custom_command(OUTPUT ${out}
      COMMAND ${FLATC} --cpp --gen-mutable --filename-suffix _fbs -o ${outdir} ${CMAKE_CURRENT_SOURCE_DIR}/${schema}
      DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${schema}
      COMMENT "flatc ${rel}/${schema}"
      VERBATIM)
    list(APPEND outs ${out})
  endforeach()
  add_custom_target(${name}_gen DEPENDS ${outs})
  add_library(${name} INTERFACE)
  add_dependencies(${name} ${name}_gen)
  target_include_directories(${name} INTERFACE ${PROJECT_BINARY_DIR}/gen)
  target_link_libraries(${name} INTERFACE flatbuffers::flatbuffers)
endfunction()
