# Extra settings of the KVM machine library (quorrel_vm).
target_link_libraries(quorrel_vm PUBLIC nlohmann_json::nlohmann_json)
# SHA-256 digests of snapshot memory images.
find_package(OpenSSL REQUIRED)
target_link_libraries(quorrel_vm PRIVATE OpenSSL::Crypto)
# The package version (from pyproject.toml, its one source) is part of the
# key of golden images: a new version never starts from an older one's.
file(STRINGS ${PROJECT_SOURCE_DIR}/pyproject.toml quorrel_version_line REGEX "^version = \"[^\"]+\"$" LIMIT_COUNT 1)
string(REGEX REPLACE "^version = \"([^\"]+)\"$" "\\1" quorrel_version "${quorrel_version_line}")
if(NOT quorrel_version)
  message(FATAL_ERROR "no version = \"...\" line in pyproject.toml")
endif()
set_property(SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/golden/golden_image.cpp APPEND PROPERTY
             COMPILE_DEFINITIONS QUORREL_VERSION="${quorrel_version}")
