// Fresh entropy for restored and forked microVMs, on the freestanding test
// guest: its "entropy" command reports the ENTROPY frames it received and
// the FNV-1a of the last one's bytes, and "entropy reply decline|fail"
// makes it answer them like an older agent or a failing one.
#include <gtest/gtest.h>

#include <functional>

#include "snapshot_test_support.h"
#include "test_guest_fixture.h"
#include "vm/snapshot/restore.h"

namespace quorrel::vm {
namespace {

using testing_support::make_backend;
using testing_support::ScopedHome;

std::string run(KvmBackend& vm, std::vector<std::string> argv) {
  return testing_support::command_stdout(vm, std::move(argv));
}

// "frames=N len=L fnv=0x..." as the test guest reports it.
std::string entropy_record(KvmBackend& vm) { return run(vm, {"entropy"}); }

class KvmFreshEntropy : public testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_KVM();
    home_.emplace();
    parent_ = make_backend();
    ASSERT_TRUE(parent_);
  }
  void TearDown() override {
    parent_.reset();
    home_.reset();
  }

  // A capture of the parent after it ran `argv` (a booted, never restored VM).
  core::SandboxSnapshot capture_after(std::vector<std::string> argv) {
    EXPECT_EQ(run(*parent_, argv), "");
    auto s = parent_->snapshot_to_file();
    EXPECT_TRUE(s) << s.error().to_string();
    return s ? std::move(*s) : core::SandboxSnapshot::from_bytes("");
  }

  BackendHandle restore(const core::SandboxSnapshot& snap) {
    auto r = restore_from_file_snapshot(snap.file()->path);
    EXPECT_TRUE(r) << r.error().to_string();
    if (!r) return {};
    EXPECT_TRUE(r->get()->status().fresh_entropy_due);
    return std::move(*r);
  }

  std::optional<ScopedHome> home_;
  std::unique_ptr<KvmBackend> parent_;
};

TEST_F(KvmFreshEntropy, EveryRestoreAndForkGetsItsOwnBytesOnceBeforeItsFirstOperation) {
  const auto snap = capture_after({"true"});
  auto a = restore(snap);
  auto b = restore(snap);
  auto child = fork_backend(*parent_, parent_->sandbox_config(), parent_->microvm_config());
  ASSERT_TRUE(a && b && child) << (child ? "" : child.error().to_string());
  EXPECT_TRUE(child->get()->status().fresh_entropy_due);

  std::vector<std::string> records;
  for (KvmBackend* vm : {a.get(), b.get(), child->get()}) {
    const std::string first = entropy_record(*vm);
    EXPECT_TRUE(first.starts_with("frames=1 len=64 fnv=0x")) << first;
    EXPECT_FALSE(vm->status().fresh_entropy_due);
    EXPECT_EQ(entropy_record(*vm), first) << "a second operation sends no second frame";
    records.push_back(first);
  }
  EXPECT_NE(records[0], records[1]) << "two restores of one snapshot";
  EXPECT_NE(records[0], records[2]) << "a restore and a fork";
  EXPECT_NE(records[1], records[2]);

  EXPECT_EQ(entropy_record(*parent_), "frames=0 len=0 fnv=0x0") << "the parent was never restored";
  EXPECT_FALSE(parent_->status().fresh_entropy_due);
}

// Whatever the first operation on a restored VM is, the exchange comes first.
TEST_F(KvmFreshEntropy, EveryKindOfFirstOperationIsPrecededByTheExchange) {
  const auto snap = capture_after({"true"});
  const struct {
    const char* name;
    std::function<bool(KvmBackend&)> operation;
  } cases[] = {
      {"ping", [](KvmBackend& vm) { return vm.ping_with_timeout(core::Duration::from_secs(10)).has_value(); }},
      {"command", [](KvmBackend& vm) { return run(vm, {"echo", "x"}) == "x\n"; }},
      {"streaming command",
       [](KvmBackend& vm) {
         auto rx = vm.run_command_streaming_with_options({"echo", "x"}, {});
         if (!rx) return false;
         std::string out;
         while (auto e = rx->receive()) out += e->data;
         return out == "x\n";
       }},
      {"file write", [](KvmBackend& vm) { return vm.write_file("/sandbox/f", "data").has_value(); }},
      {"file read", [](KvmBackend& vm) { return !vm.read_file("/sandbox/missing").has_value(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto vm = restore(snap);
    ASSERT_TRUE(vm);
    EXPECT_TRUE(c.operation(*vm.get()));
    EXPECT_FALSE(vm->status().fresh_entropy_due);
    const std::string record = entropy_record(*vm.get());
    EXPECT_TRUE(record.starts_with("frames=1 len=64 ")) << record;
  }
}

// A snapshot whose agent predates the ENTROPY frame refuses it like any
// unknown frame; the restored VM carries on as before and is not asked again.
TEST_F(KvmFreshEntropy, AnAgentThatDeclinesTheFrameStillRunsItsCommands) {
  const auto snap = capture_after({"entropy", "reply", "decline"});
  auto vm = restore(snap);
  ASSERT_TRUE(vm);
  EXPECT_EQ(run(*vm.get(), {"echo", "still", "here"}), "still here\n");
  EXPECT_FALSE(vm->status().fresh_entropy_due);
  EXPECT_EQ(vm->state(), BackendState::Ready);
  EXPECT_TRUE(entropy_record(*vm.get()).starts_with("frames=1 ")) << "declined once, not offered again";
}

// An agent that answers FAILED leaves a VM that must not run the caller's
// code yet: the operation fails with the agent's reason, the VM stays Ready
// and the next operation tries again.
TEST_F(KvmFreshEntropy, AFailedAnswerFailsTheOperationAndKeepsTheFlag) {
  const auto snap = capture_after({"entropy", "reply", "fail"});
  auto vm = restore(snap);
  ASSERT_TRUE(vm);
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_EQ(run(*vm.get(), {"echo", "x"}),
              "<error: KVM backend error: guest agent could not take fresh entropy: test guest refuses\tentropy>");
    EXPECT_TRUE(vm->status().fresh_entropy_due);
    EXPECT_EQ(vm->state(), BackendState::Ready);
  }
}

}  // namespace
}  // namespace quorrel::vm
