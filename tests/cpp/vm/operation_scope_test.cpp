// The state machine every guest operation runs under, without a VM: only a
// completed operation returns the back end to Ready; a failed boot keeps it
// Ready unless it was interrupted; an operation that retired the back end
// itself stays retired even when it ends with a value.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "vm/kvm/operation_scope.h"

namespace quorrel::vm {
namespace {

struct ScopeCase {
  const char* name;
  OperationScope::OnFailure on_failure;
  // Absent: the operation returned before finishing its scope.
  std::optional<std::expected<int, MicrovmError>> result;
  bool retires_itself;  // as a watchdog handler does before reporting a timed-out command
  BackendState state_after;
  bool guest_ready_after;
};

TEST(OperationScope, OnlyACompletedOperationReturnsToReady) {
  using enum OperationScope::OnFailure;
  const auto failed = std::unexpected(MicrovmError::backend("guest exited"));
  const auto interrupted = std::unexpected(MicrovmError::interrupted());
  const ScopeCase cases[] = {
      {"completed", Retire, 1, false, BackendState::Ready, true},
      {"failed", Retire, failed, false, BackendState::Destroyed, false},
      {"interrupted", Retire, interrupted, false, BackendState::Destroyed, false},
      {"left_unfinished", Retire, std::nullopt, false, BackendState::Destroyed, false},
      {"completed_after_retiring", Retire, 1, true, BackendState::Destroyed, false},
      {"boot_completed", KeepReady, 1, false, BackendState::Ready, true},
      {"boot_failed", KeepReady, failed, false, BackendState::Ready, true},
      {"boot_interrupted", KeepReady, interrupted, false, BackendState::Destroyed, false},
      {"boot_failed_after_retiring", KeepReady, failed, true, BackendState::Destroyed, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BackendStatus status;
    status.booted = true;
    status.guest_ready = true;
    {
      OperationScope scope(status, c.on_failure);
      EXPECT_EQ(status.state, BackendState::Running);
      if (c.retires_itself) status.retire();
      if (c.result) (void)scope.finish(*c.result);
    }
    EXPECT_EQ(status.state, c.state_after);
    EXPECT_EQ(status.guest_ready, c.guest_ready_after);
    EXPECT_TRUE(status.booted) << "the vCPUs stay prepared whatever the outcome";
  }
}

}  // namespace
}  // namespace quorrel::vm
