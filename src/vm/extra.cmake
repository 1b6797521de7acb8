# Extra settings of the KVM machine library (quorrel_vm).
target_link_libraries(quorrel_vm PUBLIC nlohmann_json::nlohmann_json)
# SHA-256 digests of snapshot memory images.
find_package(OpenSSL REQUIRED)
target_link_libraries(quorrel_vm PRIVATE OpenSSL::Crypto)
