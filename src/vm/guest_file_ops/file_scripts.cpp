/*
 * Builds the argv that runs a file script, passing the path as $1, outside the script text.
 */
#include "vm/guest_file_ops/file_scripts.h"

namespace quorrel::vm {

std::vector<std::string> shell_script_command(std::string_view script, std::string_view path) {
  return {"/bin/sh", "-c", std::string(script), "quorrel-file-op", std::string(path)};
}

}  // namespace quorrel::vm
