# End-to-end migration figures against quarnelsim; runs the built programs.
quarnel_bench(migrate bench_migrate.cpp ${PROJECT_SOURCE_DIR}/tests/e2e/quarnelsim.cpp DEPS sim drovelkit CURL::libcurl)
target_include_directories(bench_migrate PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(bench_migrate PRIVATE
  QUARNELMIGRATE_BIN="$<TARGET_FILE:quarnelmigrate>"
  QUARNELVERIFY_BIN="$<TARGET_FILE:quarnelverify>"
  QUARNELSIM_BIN="$<TARGET_FILE:quarnelsim>")
add_dependencies(bench_migrate quarnelmigrate quarnelverify quarnelsim)
