# Run at every build (cmake -P): writes OUT, the source that names the commit checked out and the
# time of this build, so the usage text never shows a stale stamp from the last configure.
execute_process(COMMAND git rev-parse --short HEAD WORKING_DIRECTORY "${SOURCE_DIR}"
                OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
string(TIMESTAMP built "%Y-%m-%d %H:%M:%S")
file(WRITE "${OUT}.tmp"
     "// Written at build time by cmake/BuildStamp.cmake.\n"
     "#include \"cmds/windows/flags.h\"\n\n"
     "namespace lp::cmds {\n"
     "const char* const GitCommit = \"${commit}\";\n"
     "const char* const BuiltTime = \"${built}\";\n"
     "}  // namespace lp::cmds\n")
execute_process(COMMAND "${CMAKE_COMMAND}" -E copy_if_different "${OUT}.tmp" "${OUT}")
file(REMOVE "${OUT}.tmp")
