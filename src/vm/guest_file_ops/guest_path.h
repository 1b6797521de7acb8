#pragma once

#include <expected>
#include <string_view>

#include "vm/vm/microvm_error.h"

namespace quorrel::vm {

// Every guest path a file operation names lies below this directory.
inline constexpr std::string_view kGuestPathPrefix = "/sandbox/";

// Checks, first failure wins: not empty, no NUL, no newline or carriage
// return, starts with "/sandbox/" ("/sandbox/" itself passes), no ".."
// component ("a..b" is a name, not a traversal). Failures are InvalidConfig
// errors.
std::expected<void, MicrovmError> validate_guest_path(std::string_view path);

}  // namespace quorrel::vm
