# Read by cpack when it runs. Each package's description starts with its own synopsis line: with
# the summary left at CPack's default, the DEB generator does not put the project's summary in
# front of it.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CPACK_DEFAULT_PACKAGE_DESCRIPTION_SUMMARY}")
