// The guest's clocks: it must find KVM's paravirtual clock, so that its
// wall clock is the host's and its timers keep the host's pace.
#include <gmock/gmock.h>

#include <sstream>

#include "real_guest.h"

namespace quorrel::real_guest {
namespace {

using Clock = std::chrono::steady_clock;

std::int64_t host_unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Tolerance between the two wall clocks, in seconds.
constexpr std::int64_t kSkew = 3;

TEST(RealGuestClock, WallClockAndFileTimesFollowTheHostOnKvmClock) {
  auto* vm = shared_guest();
  ASSERT_NE(vm, nullptr);
  const std::int64_t before = host_unix_seconds();
  const auto r = sh(*vm,
                    "cat /sys/devices/system/clocksource/clocksource0/current_clocksource; date +%s; "
                    "touch /tmp/written-now && stat -c %Y /tmp/written-now && rm /tmp/written-now");
  const std::int64_t after = host_unix_seconds();
  ASSERT_EQ(r.exit_code, 0) << r.stderr_data;
  std::istringstream lines(r.stdout_data);
  std::string clocksource;
  std::int64_t date = 0, mtime = 0;
  lines >> clocksource >> date >> mtime;
  EXPECT_EQ(clocksource, "kvm-clock");
  EXPECT_THAT(date, ::testing::AllOf(::testing::Ge(before - kSkew), ::testing::Le(after + kSkew)))
      << "guest date +%s against the host's clock";
  EXPECT_THAT(mtime, ::testing::AllOf(::testing::Ge(before - kSkew), ::testing::Le(after + kSkew)))
      << "modification time of a file written just now";
}

TEST(RealGuestClock, SleepTakesOneSecondOfGuestAndOfHostTime) {
  auto* vm = shared_guest();
  ASSERT_NE(vm, nullptr);
  // The guest's own measure of a one-second sleep, on both of its clocks.
  const auto guest = run(*vm, {"python3", "-c",
                               "import time\n"
                               "w, m = time.time(), time.monotonic()\n"
                               "time.sleep(1)\n"
                               "print(time.time() - w, time.monotonic() - m)\n"});
  ASSERT_EQ(guest.exit_code, 0) << guest.stderr_data;
  std::istringstream in(guest.stdout_data);
  double wall = 0, monotonic = 0;
  in >> wall >> monotonic;
  EXPECT_THAT(wall, ::testing::AllOf(::testing::Ge(0.99), ::testing::Le(1.5)));
  EXPECT_THAT(monotonic, ::testing::AllOf(::testing::Ge(0.99), ::testing::Le(1.5)));

  // The host's measure of the same sleep, command round trip included.
  const auto start = Clock::now();
  const auto r = run(*vm, {"sleep", "1"});
  const double host = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(host, ::testing::AllOf(::testing::Ge(0.99), ::testing::Le(2.5)));
}

}  // namespace
}  // namespace quorrel::real_guest
