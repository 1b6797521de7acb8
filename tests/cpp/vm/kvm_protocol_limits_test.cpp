// The host refuses what the guest agent would refuse, before anything is
// sent: the operation fails with the limit named, the guest's input queue
// stays empty, and the VM goes on with the next command.
#include <gtest/gtest.h>

#include <functional>

#include "protocol/wire.h"
#include "test_guest_fixture.h"

namespace quorrel::vm {
namespace {

class KvmProtocolLimits : public testing_support::SharedTestGuest<KvmProtocolLimits> {};

// The VM's default timeout travels with every command.
constexpr std::string_view kTimeoutMember = R"(,"timeout":30)";

// {"echo", arg} travels as {"cmd":"'echo' 'arg'","timeout":30}: 19 bytes
// and the timeout besides arg.
std::vector<std::string> command_with_json_size(std::size_t json_size) {
  return {"echo", std::string(json_size - 19 - kTimeoutMember.size(), 'a')};
}

std::string path_of_size(std::size_t size) { return "/sandbox/" + std::string(size - 9, 'p'); }

template <class T>
std::string error_text(const std::expected<T, MicrovmError>& r) {
  return r ? "<no error>" : r.error().to_string();
}

TEST_F(KvmProtocolLimits, OverLongCommandsAndPathsAreRefusedBeforeSending) {
  const std::string too_long_command = "invalid microVM config: command too long: " +
                                       std::to_string(protocol::kCommandLimit + 1) + " bytes (the limit is " +
                                       std::to_string(protocol::kCommandLimit) + " bytes)";
  const std::string too_long_path = "invalid microVM config: path too long: " +
                                    std::to_string(protocol::kPathLimit + 1) + " bytes (the limit is " +
                                    std::to_string(protocol::kPathLimit) + " bytes)";
  const auto command = command_with_json_size(protocol::kCommandLimit + 1);
  const auto path = path_of_size(protocol::kPathLimit + 1);
  GuestCommandOptions with_env;
  with_env.env = {{"K", "v"}};
  // The env makes the JSON longer than the argument vector alone.
  const auto command_with_env = command_with_json_size(protocol::kCommandLimit + 1 - std::string(R"(,"env":{"K":"v"})").size());

  const struct {
    const char* name;
    std::function<std::string(KvmBackend&)> run;
    std::string error;
  } cases[] = {
      {"command",
       [&](KvmBackend& vm) { return error_text(vm.run_command_with_options(command, {})); },
       too_long_command},
      {"command with env",
       [&](KvmBackend& vm) { return error_text(vm.run_command_with_options(command_with_env, with_env)); },
       too_long_command},
      {"streaming command",
       [&](KvmBackend& vm) { return error_text(vm.run_command_streaming_with_options(command, {})); },
       too_long_command},
      {"read_file",
       [&](KvmBackend& vm) { return error_text(vm.read_file(path)); },
       too_long_path},
      {"write_file",
       [&](KvmBackend& vm) { return error_text(vm.write_file(path, "x")); },
       too_long_path},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vm_->clear_pool_artifacts();
    EXPECT_EQ(c.run(*vm_), c.error);
    EXPECT_TRUE(vm_->channel().last_command().empty()) << "nothing was sent";
    EXPECT_TRUE(vm_->channel().serial().input().empty());
    EXPECT_EQ(vm_->state(), BackendState::Ready);
    auto next = vm_->run_command_with_options({"echo", "after"}, {});
    ASSERT_TRUE(next) << next.error().to_string();
    EXPECT_EQ(next->stdout_data, "after\n");
    EXPECT_TRUE(vm_->channel().last_command().ends_with(std::string(kTimeoutMember) + "}\n")) << vm_->channel().last_command();
  }
}

}  // namespace
}  // namespace quorrel::vm
