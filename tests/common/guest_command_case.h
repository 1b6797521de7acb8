#pragma once

// One row of a table of commands run in the guest image and what they must
// give back; the image's suites (under QEMU and on our VMM) share the shape.

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorrel::test {

struct GuestCommandCase {
  const char* name;
  std::vector<std::string> argv;
  std::map<std::string, std::string> env;
  std::optional<std::string> cwd;
  std::string stdout_data;
  std::string stderr_data;
  int exit_code;
};

}  // namespace quorrel::test
