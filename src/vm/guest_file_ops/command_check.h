#pragma once

#include <expected>
#include <string_view>

#include "vm/kvm/guest_command.h"
#include "vm/vm/microvm_error.h"

namespace quorrel::vm {

// Whether a guest file command succeeded. `operation` names it in messages
// ("stat", "list_dir", "file_exists", "remove_file", "rename"). In order: a
// timeout, a missing exit code, exit 0 (success), exit 10 (path not found:
// a guest file error), exit 11 (not a directory), any other code with the
// first 512 characters of standard error. All but exit 10 are Backend errors.
std::expected<void, MicrovmError> ensure_success(const GuestCommandResult& result, std::string_view operation,
                                                 std::string_view path);

}  // namespace quorrel::vm
