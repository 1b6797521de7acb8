// VMs started from a golden image of the real guest: a clone made long
// after the image keeps the host's wall clock and draws its own random bytes.
#include <gmock/gmock.h>

#include <set>
#include <sstream>
#include <thread>

#include "real_guest.h"
#include "snapshot_test_support.h"
#include "support/scoped_env.h"
#include "vm/golden/golden_starts.h"

namespace quorrel::real_guest {
namespace {

constexpr std::int64_t kSkew = 3;

TEST(RealGuestGolden, ClonesMadeLaterFollowTheHostClockAndDrawTheirOwnBytes) {
  vm::testing_support::ScopedHome home;  // the persisted image goes there
  test_support::ScopedEnv golden(std::string(vm::kGoldenStartsVariable), std::nullopt);
  vm::forget_golden_images();
  auto first = vm::start_ready_backend(real_guest_sandbox_config(), real_image_config(), {});
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  // The image is older than the clones below by this much: their guest
  // clocks must have moved on with the host's.
  std::this_thread::sleep_for(std::chrono::seconds(15));
  vm::wait_for_golden_image_files();
  vm::forget_golden_images();  // the next start loads the persisted file, as a new process would
  auto second = vm::start_ready_backend(real_guest_sandbox_config(), real_image_config(), {});
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  EXPECT_EQ(vm::golden_images_loaded(), 1u);

  std::set<std::string> draws;
  for (vm::KvmBackend* clone : {first->get(), second->get()}) {
    const std::int64_t before = host_unix_seconds();
    const auto r = sh(*clone, "date +%s; head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \\n'");
    const std::int64_t after = host_unix_seconds();
    ASSERT_EQ(r.exit_code, 0) << r.stderr_data;
    std::istringstream lines(r.stdout_data);
    std::int64_t date = 0;
    std::string random;
    lines >> date >> random;
    EXPECT_THAT(date, ::testing::AllOf(::testing::Ge(before - kSkew), ::testing::Le(after + kSkew)));
    EXPECT_EQ(random.size(), 64u);
    draws.insert(random);
  }
  EXPECT_EQ(draws.size(), 2u) << "two clones drew the same bytes";
  vm::forget_golden_images();
}

}  // namespace
}  // namespace quorrel::real_guest
