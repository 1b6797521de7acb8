/*
 * Unit checks for the sandbox's small pure helpers, each fed literal input and compared with a
 * literal result. The helpers covered are: finding the cgroup2 mount in mountinfo text, building
 * the per-sandbox cgroup path and cpu.max text, mirroring a wait status as an exit code, the
 * Landlock rights masks per ABI, the fixed-capacity error line, and the output collector's
 * per-stream cap. Only the output collector test touches the kernel. It uses pipes that are filled
 * and closed before collection starts, so each read ends at end of file.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "os/cgroup.h"
#include "os/error_line.h"
#include "os/landlock_rules.h"
#include "os/output_collector.h"
#include "os/pid1_waiter.h"

namespace quorrel::os {
namespace {

// A proc line comes first, so the finder must skip entries whose filesystem type is not cgroup2
// before reaching /sys/fs/cgroup.
constexpr const char* kPureV2 =
    "22 1 0:21 / /proc rw,nosuid,nodev,noexec,relatime shared:12 - proc proc rw\n"
    "25 23 0:23 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";
// Hybrid layout: a tmpfs at /sys/fs/cgroup holds v1 controllers, and cgroup2 sits at the unified
// subdirectory, which is the mount expected.
constexpr const char* kHybrid =
    "30 25 0:26 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "31 30 0:27 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
    "40 30 0:35 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
// The same v1 lines with no cgroup2 entry, so the finder must return no mount.
constexpr const char* kV1Only =
    "30 25 0:26 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "31 30 0:27 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n";
// Optional fields before the separator, and an escaped blank in the path.
constexpr const char* kEscaped =
    "50 1 0:40 / /run/my\\040cgroups rw master:3 shared:9 - cgroup2 none rw\n";

TEST(CgroupLocation, FindsTheCgroup2MountAndBuildsTheSandboxDirectory) {
  struct Case {
    const char* name;
    const char* mountinfo;
    std::optional<std::string> mount;
    std::string dir_for_4242;
  };
  const Case cases[] = {
      {"pure v2", kPureV2, "/sys/fs/cgroup", "/sys/fs/cgroup/quorrel/sandbox-4242"},
      {"hybrid", kHybrid, "/sys/fs/cgroup/unified", "/sys/fs/cgroup/unified/quorrel/sandbox-4242"},
      {"escaped", kEscaped, "/run/my cgroups", "/run/my cgroups/quorrel/sandbox-4242"},
      {"v1 only", kV1Only, std::nullopt, ""},
      {"empty", "", std::nullopt, ""},
  };
  // The sandbox directory is the mount joined with quorrel/sandbox-<pid>. For the hybrid case and
  // 4242 that is /sys/fs/cgroup/unified/quorrel/sandbox-4242.
  for (const auto& c : cases) {
    const auto mount = find_cgroup2_mount(c.mountinfo);
    // ASSERT ends the case before the dereference when presence is wrong. The v1-only and empty
    // inputs stop at the continue, so they never reach the path check.
    ASSERT_EQ(mount.has_value(), c.mount.has_value()) << c.name;
    if (!mount) continue;
    EXPECT_EQ(mount->string(), *c.mount) << c.name;
    EXPECT_EQ(sandbox_cgroup_dir(*mount, 4242).string(), c.dir_for_4242) << c.name;
  }
}

// cpu_max_text writes the quota, one space, then the period, the form cgroup v2's cpu.max takes.
TEST(CgroupLocation, CpuMaxText) { EXPECT_EQ(cpu_max_text(50000, 100000), "50000 100000"); }

TEST(Pid1Waiter, MirrorsExitAndSignalStatuses) {
  struct Case {
    int wait_status;
    std::optional<int> mirrored;
  };
  // A signal death is mirrored as 128 plus the signal number: SIGKILL 9 gives 137, SIGTERM 15
  // gives 143 and SIGSYS 31 gives 159. Stopped and continued statuses give nullopt because the
  // child is still alive.
  const Case cases[] = {
      {W_EXITCODE(0, 0), 0},     {W_EXITCODE(3, 0), 3},   {W_EXITCODE(255, 0), 255},
      {W_EXITCODE(0, SIGKILL), 137}, {W_EXITCODE(0, SIGTERM), 143}, {W_EXITCODE(0, SIGSYS), 159},
      {W_STOPCODE(SIGSTOP), std::nullopt}, {0xffff, std::nullopt},  // continued
      {W_EXITCODE(0, 34), std::nullopt},  // a real-time signal keeps it waiting
  };
  for (const auto& c : cases) EXPECT_EQ(mirrored_exit_status(c.wait_status), c.mirrored) << c.wait_status;
}

TEST(LandlockRights, HandledRightsGrowWithTheAbi) {
  // Each newer ABI widens the handled mask, but ABI 3 and ABI 6 give the same mask, so nothing
  // past ABI 3 is handled.
  EXPECT_EQ(landlock_handled_rights(1), 0x1FFFu);
  EXPECT_EQ(landlock_handled_rights(2), 0x3FFFu);
  EXPECT_EQ(landlock_handled_rights(3), 0x7FFFu);
  EXPECT_EQ(landlock_handled_rights(6), 0x7FFFu);
  // REFER and TRUNCATE only beneath the read-write trees.
  EXPECT_EQ(kReadOnlyDirRights, 0xDu);
  EXPECT_EQ(kReadOnlyFileRights, 0x5u);
  // Masking with the ABI 1 set drops the newer bits: 0x4007 & 0x1FFF is 0x7. On an ABI 1 kernel
  // the read-write file rights therefore shrink to their first three bits.
  EXPECT_EQ(kReadWriteDirRights & landlock_handled_rights(1), 0x1FFFu);
  EXPECT_EQ(kReadWriteFileRights & landlock_handled_rights(1), 0x7u);
  EXPECT_EQ(kReadWriteDirRights, 0x7FFFu);
  EXPECT_EQ(kReadWriteFileRights, 0x4007u);
}

TEST(LandlockRules, SkipsPathsThatAreNotUtf8) {
  // The second read-only path ends in a byte that is not valid UTF-8. It is dropped, and the rest
  // keep their order: read-only trees first, then read-write ones.
  const LandlockRules rules({"/usr", std::string("/bad\xff"), "/etc"}, {"/tmp"});
  ASSERT_EQ(rules.entries().size(), 3u);
  EXPECT_STREQ(rules.entries()[0].path, "/usr");
  EXPECT_FALSE(rules.entries()[0].read_write);
  EXPECT_STREQ(rules.entries()[1].path, "/etc");
  EXPECT_STREQ(rules.entries()[2].path, "/tmp");
  EXPECT_TRUE(rules.entries()[2].read_write);
}

TEST(ErrorLine, FormatsWithoutAllocation) {
  ErrorLine line;
  // Each append returns the line, so calls chain. append_errno writes the errno's symbolic name, a
  // colon, then strerror's text.
  line.append("x: ").append_errno(EPERM).append(" ").append_decimal(0).append(" ").append_decimal_signed(-22);
  EXPECT_EQ(line.view(), "x: EPERM: Operation not permitted 0 -22");
  ErrorLine full;
  // 2000 one-byte appends exceed the capacity. Appends past it are cut off rather than growing the
  // buffer, so the view stops at exactly kCapacity.
  for (int i = 0; i < 2000; ++i) full.append("a");
  EXPECT_EQ(full.view().size(), ErrorLine::kCapacity);
}

// A pipe whose write end already holds `size` bytes ('a' for stdout, 'b'
// for stderr) and is closed, so the collector reads it to its end.
core::UniqueFd filled_pipe(std::size_t size, char byte) {
  // Any failure returns an empty UniqueFd, which the test rejects through valid() before
  // collecting.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return core::UniqueFd();
  core::UniqueFd read(fds[0]);
  // `write` is destroyed at return, closing the write end, so the collector reads the bytes and
  // then sees end of file.
  core::UniqueFd write(fds[1]);
  const std::string bytes(size, byte);
  std::size_t done = 0;
  while (done < bytes.size()) {
    // Short writes resume at the offset already done. No reader runs yet, so the size must fit the
    // pipe buffer or this call blocks.
    const ssize_t n = ::write(write.get(), bytes.data() + done, bytes.size() - done);
    if (n <= 0) return core::UniqueFd();
    done += static_cast<std::size_t>(n);
  }
  return read;
}

TEST(OutputCollector, KeepsAtMostTheLimitPerStreamAndMarksTheCut) {
  constexpr std::size_t kLimit = 1000;  // every size below fits in a pipe's buffer
  const std::string marker(core::kOutputTruncatedMarker);
  const struct {
    std::size_t out, err;
  } cases[] = {{0, 0}, {kLimit - 1, 1}, {kLimit, kLimit}, {kLimit + 1, 0}, {30 * kLimit, kLimit + 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "stdout " << c.out << ", stderr " << c.err);
    core::UniqueFd out = filled_pipe(c.out, 'a');
    core::UniqueFd err = filled_pipe(c.err, 'b');
    ASSERT_TRUE(out.valid() && err.valid());
    OutputCollector collector(std::move(out), std::move(err), kLimit);
    // BothClosed is the expected stop because both pipes reach end of file after their preset
    // bytes.
    EXPECT_EQ(collector.run(-1, std::nullopt), OutputCollector::Stop::BothClosed);
    const auto expected = [&](std::size_t size, char byte) {
      // Output at or under the limit comes back whole. Anything longer keeps its first kLimit
      // bytes followed by the marker, so 1001 'a's give 1000 'a's plus the marker.
      return size <= kLimit ? std::string(size, byte) : std::string(kLimit, byte) + marker;
    };
    const std::string got_out = collector.take_stdout();
    const std::string got_err = collector.take_stderr();
    EXPECT_EQ(got_out, expected(c.out, 'a'));
    EXPECT_EQ(got_err, expected(c.err, 'b'));
    EXPECT_LE(got_out.capacity(), kLimit + marker.size()) << "the buffer never grows past what it may hold";
  }
}

}  // namespace
}  // namespace quorrel::os
