/*
 * Executes the plan's program the way a shell search does: a name with a slash is run as given,
 * otherwise each entry of the plan's search path is tried in turn. A file the kernel rejects with
 * ENOEXEC is retried through the plan's script argv, with the file as its second element. It
 * returns only when nothing could be executed, with the errno to report.
 */
#include "os/program_search.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorrel::os {

namespace {

void exec_as_script(const ChildPlan& plan, char* file) {
  char** argv = plan.script_argv();
  argv[1] = file;
  ::execve(argv[0], argv, plan.envp());  // on failure its errno goes on to the search
}

}  // namespace

int exec_on_search_path(const ChildPlan& plan) {
  const char* file = plan.program_name();
  char* const* argv = plan.argv();
  char* const* envp = plan.envp();
  if (*file == '\0') return ENOENT;
  if (std::strchr(file, '/') != nullptr) {
    ::execve(file, argv, envp);
    if (errno == ENOEXEC) exec_as_script(plan, const_cast<char*>(file));
    return errno;
  }

  const std::size_t file_len = ::strnlen(file, NAME_MAX) + 1;  // with its NUL
  if (file_len > NAME_MAX) return ENAMETOOLONG;
  const char* path = plan.search_path();
  // Entries at least this long are skipped, so an entry, a slash and a name of at most NAME_MAX
  // bytes always fit the buffer.
  const std::size_t path_len = ::strnlen(path, PATH_MAX - 1) + 1;
  char buffer[PATH_MAX + NAME_MAX + 1];
  bool got_eacces = false;
  int last = ENOENT;
  for (const char* entry = path;;) {
    const char* end = ::strchrnul(entry, ':');
    const auto entry_len = static_cast<std::size_t>(end - entry);
    if (entry_len < path_len) {
      // The entry, a slash if it is not empty, the name.
      std::memcpy(buffer, entry, entry_len);
      std::size_t at = entry_len;
      // An empty entry, as in "a::b", leaves the bare name, found relative to the working
      // directory.
      if (entry_len > 0) buffer[at++] = '/';
      std::memcpy(buffer + at, file, file_len);
      ::execve(buffer, argv, envp);
      if (errno == ENOEXEC) exec_as_script(plan, buffer);
      last = errno;
      // Errors that mean "not in this entry" go on to the next one; any other error ends the
      // search at once.
      switch (last) {
        case EACCES:
          got_eacces = true;
          break;
        case ENOENT:
        case ESTALE:
        case ENOTDIR:
        case ENODEV:
        case ETIMEDOUT:
          break;
        default:
          return last;
      }
    }
    if (*end == '\0') break;
    entry = end + 1;
  }
  // A permission error from any entry is reported over the last entry's error.
  return got_eacces ? EACCES : last;
}

}  // namespace quorrel::os
