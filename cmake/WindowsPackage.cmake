# The Windows download: localproxy.exe (stripped when it is linked) and the README in one zip,
# made by `cpack -G ZIP` in the build directory (scripts/windows/build.sh does it), with its
# SHA-256 beside it in <zip>.sha256.
install(TARGETS localproxy RUNTIME DESTINATION .)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION .)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME localproxy)
set(CPACK_PACKAGE_VENDOR localproxy)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_FILE_NAME localproxy-${PROJECT_VERSION}-win64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)  # unpacks into one folder of that name
set(CPACK_PACKAGE_CHECKSUM SHA256)
include(CPack)
