// Whole files between the host and the real guest: binary round trip, a
// missing path, and the 10 MiB limit on both sides.
#include <random>

#include "real_guest.h"
#include "vm/kvm/devices/serial/frame_encoders.h"
#include "vm/kvm/guest_files.h"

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
  const auto written = vm->write_file("/tmp/random.bin", data);
  print_metric("FS:WRITE 1 MiB", Clock::now() - start);
  ASSERT_TRUE(written.has_value()) << written.error().to_string();
  // The guest's own view of what arrived.
  EXPECT_EQ(sh(*vm, "sha256sum < /tmp/random.bin").stdout_data.substr(0, 64), sha256_hex(data));

  start = Clock::now();
  const auto read = vm->read_file("/tmp/random.bin");
  print_metric("FS:READ 1 MiB", Clock::now() - start);
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_EQ(read->size(), data.size());
  EXPECT_TRUE(*read == data) << "the bytes read back differ from those written";
  sh(*vm, "rm -f /tmp/random.bin");
}

TEST(RealGuestFiles, ReportsAMissingPath) {
  auto* vm = shared_guest();
  ASSERT_NE(vm, nullptr);
  const auto r = vm->read_file("/tmp/no/such/file");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "guest file error: /tmp/no/such/file: path not found");
  EXPECT_EQ(vm->state(), vm::BackendState::Ready);
}

TEST(RealGuestFiles, TakesExactlyTenMebibytesAndRefusesOneByteMore) {
  auto* vm = shared_guest();
  ASSERT_NE(vm, nullptr);
  const std::string data = random_bytes(kLimit, 2);
  const auto start = Clock::now();
  const auto full = vm->write_file("/tmp/ten.bin", data);
  print_metric("FS:WRITE 10 MiB", Clock::now() - start);
  ASSERT_TRUE(full.has_value()) << full.error().to_string();
  EXPECT_EQ(sh(*vm, "wc -c < /tmp/ten.bin; sha256sum < /tmp/ten.bin").stdout_data,
            std::to_string(kLimit) + "\n" + sha256_hex(data) + "  -\n");

  // The host refuses one byte more before sending anything.
  const std::uint64_t runs = vm->runner().vcpu_run_count();
  const auto over = vm->write_file("/tmp/over.bin", data + "x");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().to_string(), "invalid microVM config: FS:WRITE 数据超过 10MB 限制: 10485761 bytes");
  EXPECT_EQ(vm->runner().vcpu_run_count(), runs) << "the guest was not entered";

  // So does the agent, should such a frame reach it: it skips the payload,
  // answers with an I/O error (status 2), writes nothing and stays in step.
  const auto raw = vm::run_fs_operation_over_serial(vm->runner(), vm->channel(), vm->status(), vm->sandbox_config().timeout_secs,
                                                   vm::encode_fs_write("/tmp/over.bin", data + "x"));
  ASSERT_TRUE(raw.has_value()) << raw.error().to_string();
  EXPECT_EQ(raw->status, 2);
  EXPECT_EQ(sh(*vm, "rm -f /tmp/ten.bin; test -e /tmp/over.bin && echo present || echo absent").stdout_data,
            "absent\n");
  EXPECT_TRUE(vm->ping_with_timeout(core::Duration::from_secs(30)).has_value());
}

}  // namespace
}  // namespace quorrel::real_guest
