// The guest's clocks: it must find KVM's paravirtual clock, so that its
// wall clock is the host's and its timers keep the host's pace.
#include <gmock/gmock.h>

#include <sstream>
#include <thread>

#include "real_guest.h"

namespace quorrel::real_guest {
namespace {

using Clock = std::chrono::steady_clock;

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

double seconds_between(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// The guest's uptime clock read by one command, with the host's time just
// before and just after it.
struct UptimeReading {
  Clock::time_point before, after;
  double guest = 0;
};
UptimeReading read_guest_uptime(vm::KvmBackend& vm) {
  UptimeReading r;
  r.before = Clock::now();
  const auto out = run(vm, {"cat", "/proc/uptime"});
  r.after = Clock::now();
  r.guest = std::stod(out.stdout_data);
  return r;
}

TEST(RealGuestClock, GuestTimeKeepsTheHostsPaceAndSleepTakesOneSecond) {
  auto* vm = shared_guest();
  ASSERT_NE(vm, nullptr);
  // Over three seconds of host time the guest's clock advances by as much:
  // its interval must lie within the host's outer and inner bounds (uptime
  // has a resolution of 10 ms).
  const auto first = read_guest_uptime(*vm);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const auto second = read_guest_uptime(*vm);
  const double guest = second.guest - first.guest;
  EXPECT_THAT(guest, ::testing::AllOf(::testing::Ge(seconds_between(first.after, second.before) - 0.02),
                                      ::testing::Le(seconds_between(first.before, second.after) + 0.02)));

  // A one-second sleep measured inside the guest on both of its clocks: not
  // shorter than a second, and not longer than the host saw the whole
  // command take.
  const auto start = Clock::now();
  const auto r = run(*vm, {"python3", "-c",
                           "import time\n"
                           "w, m = time.time(), time.monotonic()\n"
                           "time.sleep(1)\n"
                           "print(time.time() - w, time.monotonic() - m)\n"});
  const double host = seconds_between(start, Clock::now());
  ASSERT_EQ(r.exit_code, 0) << r.stderr_data;
  std::istringstream in(r.stdout_data);
  double wall = 0, monotonic = 0;
  in >> wall >> monotonic;
  EXPECT_THAT(wall, ::testing::AllOf(::testing::Ge(0.999), ::testing::Le(host)));
  EXPECT_THAT(monotonic, ::testing::AllOf(::testing::Ge(0.999), ::testing::Le(host)));

  // `sleep 1` as the host sees it, command round trip included; the upper
  // bound leaves room for a busy machine.
  const auto sleep_start = Clock::now();
  EXPECT_EQ(run(*vm, {"sleep", "1"}).exit_code, 0);
  EXPECT_THAT(seconds_between(sleep_start, Clock::now()), ::testing::AllOf(::testing::Ge(1.0), ::testing::Le(5.0)));
}

}  // namespace
}  // namespace quorrel::real_guest
