// The largest output of the suite: 1 MiB on each stream of one command.
// Guest-to-host bytes cost a VM exit each, so this is the suite's slowest
// case; tests/real_guest/run.sh runs it beside the others.
#include <gmock/gmock.h>

#include "real_guest.h"

namespace quorrel::real_guest {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMiB = 1048576;

// 1 MiB on each stream, compared by digest with the file the guest sent.
TEST(RealGuestBulk, CommandCarriesAMebibyteOnEachStream) {
  auto* vm = shared_guest();
  ASSERT_NE(vm, nullptr);
  // Printable data, so the wire carries about as many bytes as the file.
  const auto made = sh(*vm, "head -c 786432 /dev/urandom | base64 -w 99 | head -c 1048576 > /tmp/mib && "
                            "sha256sum < /tmp/mib && wc -c < /tmp/mib");
  ASSERT_EQ(made.exit_code, 0) << made.stderr_data;
  ASSERT_THAT(made.stdout_data, ::testing::EndsWith(" -\n1048576\n"));
  const std::string guest_digest = made.stdout_data.substr(0, 64);

  const auto start = Clock::now();
  vm::GuestCommandOptions options;
  options.timeout = core::Duration::from_secs(1800);
  const auto r = run(*vm, {"sh", "-c", "cat /tmp/mib; cat /tmp/mib >&2"}, options);
  print_metric("1 MiB on stdout and 1 MiB on stderr", Clock::now() - start);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stdout_data.size(), kMiB);
  EXPECT_EQ(r.stderr_data.size(), kMiB);
  EXPECT_EQ(sha256_hex(r.stdout_data), guest_digest);
  EXPECT_EQ(sha256_hex(r.stderr_data), guest_digest);
  sh(*vm, "rm -f /tmp/mib");
}

}  // namespace
}  // namespace quorrel::real_guest
