// Whole files between the host and the real guest with the FS frames:
// binary round trip, a missing path, and the 10 MiB limit on the guest side.
#include <random>

#include "real_guest.h"
#include "vm/kvm/devices/serial/frame_encoders.h"

namespace quorrel::real_guest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMiB = 1048576;
constexpr std::size_t kLimit = 10 * kMiB;

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937_64 random(seed);
  std::string out(n, '\0');
  for (auto& b : out) b = static_cast<char>(random());
  return out;
}

TEST(RealGuestFiles, RoundTripAMebibyteOfRandomBytes) {
  auto* vm = shared_guest();
  ASSERT_NE(vm, nullptr);
  const std::string data = random_bytes(kMiB, 1);
  ASSERT_NE(data.find('\r'), std::string::npos);
  ASSERT_NE(data.find('\n'), std::string::npos);

  auto start = Clock::now();
  const auto written = fs_exchange(*vm, vm::encode_fs_write("/tmp/random.bin", data), 300s);
  print_metric("FS:WRITE 1 MiB", Clock::now() - start);
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_EQ(written->status, 0);
  // The guest's own view of what arrived.
  EXPECT_EQ(sh(*vm, "sha256sum < /tmp/random.bin").stdout_data.substr(0, 64), sha256_hex(data));

  start = Clock::now();
  const auto read = fs_exchange(*vm, vm::encode_fs_read("/tmp/random.bin"), 900s);
  print_metric("FS:READ 1 MiB", Clock::now() - start);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->status, 0);
  EXPECT_EQ(read->data.size(), data.size());
  EXPECT_TRUE(read->data == data) << "the bytes read back differ from those written";
  sh(*vm, "rm -f /tmp/random.bin");
}

TEST(RealGuestFiles, ReportsAMissingPath) {
  auto* vm = shared_guest();
  ASSERT_NE(vm, nullptr);
  const auto r = fs_exchange(*vm, vm::encode_fs_read("/tmp/no/such/file"), 60s);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->status, 1);
  EXPECT_EQ(r->data, "");
}

TEST(RealGuestFiles, TakesExactlyTenMebibytesAndRefusesOneByteMore) {
  auto* vm = shared_guest();
  ASSERT_NE(vm, nullptr);
  const std::string data = random_bytes(kLimit, 2);
  const auto start = Clock::now();
  const auto full = fs_exchange(*vm, vm::encode_fs_write("/tmp/ten.bin", data), 600s);
  print_metric("FS:WRITE 10 MiB", Clock::now() - start);
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(full->status, 0);
  EXPECT_EQ(sh(*vm, "wc -c < /tmp/ten.bin; sha256sum < /tmp/ten.bin").stdout_data,
            std::to_string(kLimit) + "\n" + sha256_hex(data) + "  -\n");

  // The agent skips the oversized payload and answers with an I/O error
  // (status 2), writing nothing; the channel stays in step.
  const auto over = fs_exchange(*vm, vm::encode_fs_write("/tmp/over.bin", data + "x"), 600s);
  ASSERT_TRUE(over.has_value()) << over.error();
  EXPECT_EQ(over->status, 2);
  EXPECT_EQ(sh(*vm, "rm -f /tmp/ten.bin; test -e /tmp/over.bin && echo present || echo absent").stdout_data,
            "absent\n");
  EXPECT_TRUE(vm->ping_with_timeout(core::Duration::from_secs(30)).has_value());
}

}  // namespace
}  // namespace quorrel::real_guest
