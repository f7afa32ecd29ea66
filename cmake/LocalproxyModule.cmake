# Warnings for our own code only; third-party headers come in as SYSTEM.
add_library(lp_warnings INTERFACE)
# Conversions that may change a value, C casts and the class-design slips are errors like the rest.
target_compile_options(
  lp_warnings
  INTERFACE -Wall
            -Wextra
            -Wpedantic
            -Wshadow
            -Wconversion
            -Wsign-conversion
            -Wold-style-cast
            -Wnon-virtual-dtor
            -Woverloaded-virtual
            $<$<BOOL:${LOCALPROXY_WERROR}>:-Werror>)

if(LOCALPROXY_SANITIZE)
  string(REPLACE ";" "," lp_san "${LOCALPROXY_SANITIZE}")
  add_compile_options(-fsanitize=${lp_san} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${lp_san})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC 12 misreads the sanitizers' instrumented coroutine frames as a new/delete mismatch, and
    # its flow analysis finds values "maybe uninitialized" in the standard headers' std::function.
    add_compile_options(-Wno-mismatched-new-delete -Wno-maybe-uninitialized)
    if("thread" IN_LIST LOCALPROXY_SANITIZE)
      # Asio's and the standard library's std::atomic_thread_fence: ThreadSanitizer does not model
      # fences, and our own code uses none.
      add_compile_options(-Wno-tsan)
    endif()
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND "undefined" IN_LIST LOCALPROXY_SANITIZE)
    # Clang 14 cannot emit the function-type check's prologue data on split coroutine functions
    # ("Cannot represent a difference across sections").
    add_compile_options(-fno-sanitize=function)
  endif()
endif()

# lp_module(name SOURCES ... DEPS ...): one static library per subsystem module, lp::name.
function(lp_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(M_SOURCES)
    add_library(lp_${name} STATIC ${M_SOURCES})
    target_include_directories(lp_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(lp_${name} PUBLIC ${M_DEPS} PRIVATE lp_warnings ${M_PRIVATE_DEPS})
  else()
    add_library(lp_${name} INTERFACE)
    target_include_directories(lp_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(lp_${name} INTERFACE ${M_DEPS})
  endif()
  add_library(lp::${name} ALIAS lp_${name})
endfunction()

# lp_test(name SOURCES ... DEPS ... [TIMEOUT s]): one GoogleTest executable, each case a ctest.
# Parameterised cases are named by their parameter's name (test::ByName, support/names.h), not by
# a dump of its bytes.
function(lp_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 60)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} lp_test_support lp_test_name GTest::gmock
                                        GTest::gtest_main lp_warnings)
  gtest_discover_tests(${name} NO_PRETTY_VALUES PROPERTIES TIMEOUT ${T_TIMEOUT}
                       DISCOVERY_TIMEOUT 60)
endfunction()

# lp_integration_test(name SOURCES ... [DEPS ...] [PEER] [TIMEOUT s]): a test of the real binary
# (POSIX) through the end-to-end harness; PEER when it also runs our far end. The programs' paths
# reach it as LOCALPROXY_BIN and LOCALPROXY_PEER (integration/programs.h), relative to the test
# program: an absolute path on the compile line would make each checkout and build folder compile
# the test anew instead of taking it from the compiler cache.
function(lp_integration_test name)
  cmake_parse_arguments(T "PEER" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  lp_test(${name} SOURCES ${T_SOURCES} DEPS lp_test_harness ${T_DEPS} TIMEOUT ${T_TIMEOUT})
  set(programs localproxy LOCALPROXY_BIN)
  if(T_PEER)
    list(APPEND programs localproxy_peer LOCALPROXY_PEER)
  endif()
  while(programs)
    list(POP_FRONT programs program macro)
    get_target_property(dir ${program} RUNTIME_OUTPUT_DIRECTORY)
    file(RELATIVE_PATH path ${CMAKE_CURRENT_BINARY_DIR} ${dir}/${program})
    target_compile_definitions(${name} PRIVATE ${macro}="${path}")
    add_dependencies(${name} ${program})
  endwhile()
endfunction()
