#pragma once

#include "os/child_plan.h"

namespace quorrel::os {

// In the child: executes the plan's program with its argument vector and
// environment, searching the plan's PATH the way execvp searches PATH (a
// name with a slash is executed as given; an empty entry means the current
// directory; EACCES is remembered and the search goes on, as do ENOENT,
// ESTALE, ENOTDIR, ENODEV and ETIMEDOUT; a file the kernel cannot execute is
// run through /bin/sh). Unlike execvp it reads neither `environ` nor the
// heap, so it is also safe in a child that shares the launcher's memory.
// Returns only on failure, with the errno execvp would leave.
int exec_on_search_path(const ChildPlan& plan);

}  // namespace quorrel::os
