/*
 * Rejects guest paths that are empty, contain NUL or line-break characters, lie outside the
 * sandbox prefix or contain a ".." component, so they are refused before any operation sends them
 * to the guest.
 */
#include "vm/guest_file_ops/guest_path.h"

#include <string>

namespace quorrel::vm {

namespace {

// Splits at every '/' and compares whole components: "/sandbox/a/../b" has one, "/sandbox/a..b"
// and "/sandbox/..x" do not, and a trailing "/sandbox/.." is caught as the last component.
bool has_dot_dot_component(std::string_view path) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    if (path.substr(start, end - start) == "..") return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

std::unexpected<MicrovmError> refuse(std::string text) {
  return std::unexpected(MicrovmError::invalid_config(std::move(text)));
}

}  // namespace

std::expected<void, MicrovmError> validate_guest_path(std::string_view path) {
  if (path.empty()) return refuse("guest file path must not be empty");
  if (path.find('\0') != std::string_view::npos) return refuse("guest file path must not contain NUL bytes");
  if (path.find_first_of("\n\r") != std::string_view::npos) {
    return refuse("guest file path must not contain newline or carriage return characters");
  }
  if (!path.starts_with(kGuestPathPrefix)) {
    return refuse("guest file path must start with " + std::string(kGuestPathPrefix) + ": " + std::string(path));
  }
  if (has_dot_dot_component(path)) {
    return refuse("guest file path must not contain '..' path traversal: " + std::string(path));
  }
  return {};
}

}  // namespace quorrel::vm
