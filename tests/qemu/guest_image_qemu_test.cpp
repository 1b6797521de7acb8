// The guest image (kernel, initramfs, agent) on a real Linux kernel under
// QEMU, driven with the host's frame encoders and parser. One boot serves
// the whole suite; the environment variable QUORREL_QEMU_ASSETS names the
// directory holding vmlinux, rootfs.cpio.gz and, when the root file system
// is an image of its own, rootfs.erofs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>

#include <random>
#include <span>

#include <unistd.h>

#include "guest_command_case.h"
#include "qemu_guest.h"
#include "sha256_hex.h"
#include "vm/guest_file_ops/file_scripts.h"
#include "vm/http_proxy/http_request.h"
#include "vm/http_proxy/http_proxy_error.h"
#include "vm/http_proxy/reply_frames.h"
#include "vm/kvm/devices/serial/frame_encoders.h"

namespace quorrel::qemu_test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace proxy = vm::http_proxy;
// The file scripts exactly as the host sends them.
using vm::kExistsScript;
using vm::kListScript;
using vm::kStatScript;
using vm::shell_script_command;

using test::sha256_hex;

// One QEMU guest is booted for the whole suite and kept in a static pointer. The tests run in the
// order written, and each one cleans up what it leaves in /sandbox so that later tests start from
// a known state.
class GuestImage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* dir = std::getenv("QUORREL_QEMU_ASSETS");
    ASSERT_NE(dir, nullptr) << "QUORREL_QEMU_ASSETS must name the asset directory";
    QemuGuest::Options options;
    options.kernel = std::string(dir) + "/vmlinux";
    options.initrd = std::string(dir) + "/rootfs.cpio.gz";
    // The erofs image is optional. Its presence sets has_image_, and the data-science test skips
    // when it is false.
    if (const std::string image = std::string(dir) + "/rootfs.erofs"; ::access(image.c_str(), F_OK) == 0) {
      options.image = image;
      has_image_ = true;
    }
    // QUORREL_QEMU, when set, overrides the QEMU binary.
    if (const char* qemu = std::getenv("QUORREL_QEMU")) options.qemu = qemu;
    // Boot is given up to 180 s.
    auto booted = QemuGuest::boot(options, 180s);
    ASSERT_TRUE(booted.has_value()) << booted.error();
    // The guest is released into a raw static pointer so it outlives every test; TearDownTestSuite
    // deletes it.
    guest_ = std::move(*booted).release();
    std::cout << "[ metric ] boot to READY: " << guest_->boot_to_ready().count() << " ms" << std::endl;
  }
  static void TearDownTestSuite() {
    delete guest_;
    guest_ = nullptr;
  }
  // An ASSERT in SetUpTestSuite only leaves that function, so each test checks here that the boot
  // succeeded and stops at once if it did not.
  void SetUp() override { ASSERT_NE(guest_, nullptr) << "the guest did not boot"; }

  // An exec failure is recorded as a non-fatal failure, and a default result is returned so the
  // caller's own checks still run and report.
  static vm::GuestCommandResult run(const std::vector<std::string>& argv,
                                    const std::map<std::string, std::string>& env = {},
                                    std::optional<std::uint64_t> timeout = std::nullopt,
                                    const std::optional<std::string>& cwd = std::nullopt) {
    auto r = guest_->exec(argv, env, timeout, cwd);
    EXPECT_TRUE(r.has_value()) << r.error();
    return r.value_or(vm::GuestCommandResult{});
  }
  static vm::GuestCommandResult sh(const std::string& command) { return run({"/bin/sh", "-c", command}); }

  // Runs each row and checks what it gave back; prints each one's time.
  static void run_cases(std::span<const test::GuestCommandCase> cases) {
    // SCOPED_TRACE tags each failure with the row name. The time printed covers the whole round
    // trip through the agent.
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const auto t0 = std::chrono::steady_clock::now();
      const auto r = run(c.argv, c.env, std::nullopt, c.cwd);
      std::cout << "[ metric ] " << c.name << ": "
                << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count()
                << " ms" << std::endl;
      EXPECT_EQ(r.stdout_data, c.stdout_data);
      EXPECT_EQ(r.stderr_data, c.stderr_data);
      EXPECT_EQ(r.exit_code, c.exit_code);
      EXPECT_FALSE(r.timed_out);
    }
  }

  static QemuGuest* guest_;
  static bool has_image_;
};
QemuGuest* GuestImage::guest_ = nullptr;
bool GuestImage::has_image_ = false;

// First, while nothing has run yet: the memory left to user code.
TEST_F(GuestImage, LeavesAtLeast96MiBAvailableAfterBoot) {
  // This test comes first so that no earlier command has used the guest's memory.
  const auto r = sh("grep -E '^(MemTotal|MemAvailable):' /proc/meminfo");
  ASSERT_EQ(r.exit_code, 0) << r.stderr_data;
  std::cout << "[ metric ] " << r.stdout_data;
  const auto at = r.stdout_data.find("MemAvailable:");
  ASSERT_NE(at, std::string::npos);
  // 13 is the length of "MemAvailable:". stol skips the padding and stops at " kB", so the value
  // is in KiB. The threshold is 96 × 1024 = 98304 KiB.
  const long kib = std::stol(r.stdout_data.substr(at + 13));
  EXPECT_GE(kib, 96 * 1024);
}

TEST_F(GuestImage, AnswersPing) {
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(guest_->ping().has_value());
  std::cout << "[ metric ] PING round trip: "
            << std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count()
            << " us" << std::endl;
}

TEST_F(GuestImage, RunsCommandsWithTheirOutputAndExitCodes) {
  // Rows give name, argv, env, cwd, expected stdout, expected stderr and exit code. The "not
  // found" row expects the shell's own message and its 127. printf turns \377\376 into bytes 0xFF
  // 0xFE. The expected literal is split after \xfe because "\xfeb" would be read as one hex
  // escape. The bash and python rows pin the major versions 5 and 3.11.
  const test::GuestCommandCase cases[] = {
      {"echo", {"echo", "hi"}, {}, {}, "hi\n", "", 0},
      {"quoting", {"printf", "%s|%s|", "it's", ""}, {}, {}, "it's||", "", 0},
      {"exit code", {"sh", "-c", "exit 7"}, {}, {}, "", "", 7},
      {"stderr", {"sh", "-c", "echo bad >&2; exit 1"}, {}, {}, "", "bad\n", 1},
      {"not found", {"no-such-program"}, {}, {}, "", "sh: no-such-program: not found\n", 127},
      {"non-UTF-8 bytes", {"printf", "a\\377\\376b\\r\\n"}, {}, {}, "a\xff\xfe" "b\r\n", "", 0},
      {"env", {"sh", "-c", "echo \"$GREETING\""}, {{"GREETING", "hello world"}}, {}, "hello world\n", "", 0},
      {"cwd", {"pwd"}, {}, "/tmp", "/tmp\n", "", 0},
      {"default cwd is the sandbox", {"pwd"}, {}, {}, "/sandbox\n", "", 0},
      {"bash", {"bash", "-c", "a=(x y z); echo ${#a[@]} ${BASH_VERSINFO[0]}"}, {}, {}, "3 5\n", "", 0},
      {"sh", {"sh", "-c", "for i in 1 2 3; do printf $i; done"}, {}, {}, "123", "", 0},
      {"python3", {"python3", "-c", "import json,sys; print(json.dumps({'v': sys.version_info[:2]}))"}, {}, {},
       "{\"v\": [3, 11]}\n", "", 0},
      {"python3 stdlib", {"python3", "-c", "import sqlite3,decimal,hashlib,asyncio,ctypes; print(hashlib.sha256(b'').hexdigest()[:8])"},
       {}, {}, "e3b0c442\n", "", 0},
      {"node", {"node", "-e", "console.log([1,2,3].map(x => x * 2).join(','), typeof require('fs').readFileSync)"},
       {}, {}, "2,4,6 function\n", "", 0},
  };
  run_cases(cases);
}

// The root file system image: the data-science stack, and a root that
// takes writes (into the tmpfs layer over the read-only image).
TEST_F(GuestImage, RunsTheDataScienceStackFromTheImage) {
  // Without rootfs.erofs, none of these packages exist in the guest.
  if (!has_image_) GTEST_SKIP() << "the asset directory has no rootfs.erofs";
  const test::GuestCommandCase cases[] = {
      {"import numpy", {"python3", "-c", "import numpy"}, {}, {}, "", "", 0},
      {"stack and backend",
       {"python3", "-c", "import numpy, pandas, matplotlib, PIL; print(matplotlib.get_backend().lower())"}, {}, {},
       "agg\n", "", 0},
      {"numpy with LAPACK", {"python3", "-c", "import numpy as np; print(np.linalg.det(np.array([[2., 1.], [1., 3.]])).round(6))"},
       {}, {}, "5.0\n", "", 0},
      {"pandas frame",
       {"python3", "-c",
        "import pandas as pd; df = pd.DataFrame({'a': [1, 2, 3], 'b': [4.0, 5.5, 6.5]}); "
        "print(int(df.a.sum()), float(df.b.sum()), round(float(df.b.mean()), 3), len(df[df.b > 5]))"},
       {}, {}, "6 16.0 5.333 2\n", "", 0},
      {"matplotlib plot",
       {"python3", "-c",
        "import matplotlib.pyplot as plt; plt.plot([1, 2, 3], [1, 4, 9]); plt.savefig('/sandbox/plot.png'); "
        "d = open('/sandbox/plot.png', 'rb').read(); print(d[:8] == b'\\x89PNG\\r\\n\\x1a\\n', len(d) > 1000)"},
       {}, {}, "True True\n", "", 0},
      {"pillow", {"python3", "-c", "from PIL import Image; print(Image.new('RGB', (4, 4), (255, 0, 0)).getpixel((1, 1)))"},
       {}, {}, "(255, 0, 0)\n", "", 0},
      {"writable overlay root",
       {"sh", "-c", "echo x > /usr/local/bin/probe && cat /usr/local/bin/probe && grep -c '^overlay / overlay' /proc/mounts"},
       {}, {}, "x\n1\n", "", 0},
  };
  // The overlay row writes under /usr/local/bin. Since the image is read-only, the write can only
  // land in the writable layer, and the row also counts the overlay mount at / in /proc/mounts.
  run_cases(cases);
  // Printed only as a metric. sed strips the bracketed timestamp from each kernel log line.
  std::cout << "[ metric ] image kernel log: " << sh("dmesg | grep -i -E 'dax|erofs|pmem' | sed 's/^[[][^]]*[]] //'").stdout_data;
}

TEST_F(GuestImage, TimeoutKillsTheCommandAndTheAgentCarriesOn) {
  const auto start = std::chrono::steady_clock::now();
  // The background sleep is killed too. The ps check below expects no sleep left, so only the
  // foreground child being killed is not enough.
  const auto r = run({"sh", "-c", "echo started; sleep 60 & sleep 60"}, {}, 2);
  EXPECT_TRUE(r.timed_out);
  // A timed-out command has no exit code, but the output written before the kill is kept.
  EXPECT_EQ(r.exit_code, std::nullopt);
  EXPECT_EQ(r.stdout_data, "started\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  // grep -c prints 0 but exits 1 when nothing matches; "|| true" keeps the command's exit status
  // 0.
  const auto left = sh("ps -o comm | grep -c '^sleep$' || true");
  EXPECT_EQ(left.stdout_data, "0\n") << "sleep processes survived the timeout";
  // The agent must still answer once the command has been killed.
  EXPECT_TRUE(guest_->ping().has_value());
}

TEST_F(GuestImage, StreamsOutputAsItArrives) {
  // The one-second sleep separates the stdout chunk from the stderr chunk, so each arrives as a
  // frame of its own.
  auto r = guest_->exec_streaming({"sh", "-c", "printf 'one\\r\\n'; sleep 1; echo two >&2; exit 5"});
  ASSERT_TRUE(r.has_value()) << r.error();
  std::vector<std::string> seen;
  for (const auto& e : *r) seen.push_back(vm::debug_string(e));
  // On failure, the debug strings of every result received are printed.
  ASSERT_EQ(r->size(), 4u) << ::testing::PrintToString(seen);
  EXPECT_EQ((*r)[0], vm::SerialProtocolResult(vm::frame::StreamStart{0}));
  // \r\n arrives unchanged, and every frame carries stream id 0.
  EXPECT_EQ((*r)[1], vm::SerialProtocolResult(vm::frame::StreamStdout{0, "one\r\n"}));
  EXPECT_EQ((*r)[2], vm::SerialProtocolResult(vm::frame::StreamStderr{0, "two\n"}));
  // The end frame carries the exit status 5.
  EXPECT_EQ((*r)[3], vm::SerialProtocolResult(vm::frame::StreamEnd{0, 5}));
}

TEST_F(GuestImage, TransfersFiles) {
  using ms = std::chrono::milliseconds;
  // The fixed seed makes the random content the same on every run.
  std::mt19937 random(7);
  // Round trips. QEMU's 16550 hands the guest 16 bytes per refill, so
  // host-to-guest data is slow here; the full 10 MiB goes guest-to-host
  // below and host-to-guest in the agent's own tests.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65537}}) {
    SCOPED_TRACE(size);
    std::string data(size, '\0');
    for (auto& b : data) b = static_cast<char>(random());
    const auto t0 = std::chrono::steady_clock::now();
    const auto w = guest_->fs_write("/sandbox/blob.bin", data);
    const auto t1 = std::chrono::steady_clock::now();
    ASSERT_TRUE(w.has_value()) << w.error();
    EXPECT_EQ(w->status, 0);
    const auto rd = guest_->fs_read("/sandbox/blob.bin");
    const auto t2 = std::chrono::steady_clock::now();
    ASSERT_TRUE(rd.has_value()) << rd.error();
    EXPECT_EQ(rd->status, 0);
    // EXPECT_TRUE is used instead of EXPECT_EQ so that a failure prints only the size and not 64
    // KiB of random bytes.
    EXPECT_TRUE(rd->data == data) << "read back " << rd->data.size() << " bytes";
    std::cout << "[ metric ] " << size << " bytes: FS:WRITE " << std::chrono::duration_cast<ms>(t1 - t0).count()
              << " ms, FS:READ " << std::chrono::duration_cast<ms>(t2 - t1).count() << " ms" << std::endl;
  }
  // The largest file an FSRESULT may carry, made in the guest.
  ASSERT_EQ(sh("head -c 10485760 /dev/urandom > /sandbox/big && "
               "sha256sum /sandbox/big > /sandbox/big.sum").exit_code, 0);
  const auto t0 = std::chrono::steady_clock::now();
  const auto big = guest_->fs_read("/sandbox/big");
  const auto t1 = std::chrono::steady_clock::now();
  ASSERT_TRUE(big.has_value()) << big.error();
  EXPECT_EQ(big->status, 0);
  // 10485760 bytes is 10 MiB, the limit named in the comment above.
  EXPECT_EQ(big->data.size(), 10485760u);
  std::cout << "[ metric ] 10485760 bytes: FS:READ " << std::chrono::duration_cast<ms>(t1 - t0).count() << " ms"
            << std::endl;
  // The guest's checksum of the file against the bytes the host received.
  const auto sum = sh("cut -d' ' -f1 /sandbox/big.sum");
  // The first 64 characters are the hex digest; the rest of sha256sum's line is dropped.
  EXPECT_EQ(sum.stdout_data.substr(0, 64), sha256_hex(big->data));
  // Removed so that the later full-disk test starts with free space.
  sh("rm -f /sandbox/big /sandbox/big.sum /sandbox/blob.bin");
}

TEST_F(GuestImage, FileOperationsReportStatusCodes) {
  const struct {
    const char* name;
    bool write;
    std::string path;
    int status;
  } cases[] = {
      {"read missing", false, "/sandbox/missing", 1},
      {"read a directory", false, "/sandbox", 2},
      {"write into a missing directory", true, "/sandbox/no/such/file", 1},
      {"write to a read-only file system", true, "/sandbox/ro/file", 3},
  };
  // A read-only tmpfs under /sandbox gives the write a path that fails with status 3. The other
  // codes are 1 for a missing path and 2 for a directory.
  ASSERT_EQ(sh("mkdir -p /sandbox/ro && mount -t tmpfs -o ro tmpfs /sandbox/ro").exit_code, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = c.write ? guest_->fs_write(c.path, "x") : guest_->fs_read(c.path);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->status, c.status);
  }
  // Unmounted before the full-disk check so the mount does not outlive this test.
  sh("umount /sandbox/ro; rmdir /sandbox/ro");
  // A full sandbox says so.
  const auto fill = sh("dd if=/dev/zero of=/sandbox/fill bs=1M 2>/dev/null; df -k /sandbox | tail -1");
  const auto full = guest_->fs_write("/sandbox/more", std::string(65536, 'x'));
  // The fill is removed before the assertion, so a failed ASSERT cannot leave /sandbox full for
  // later tests.
  sh("rm -f /sandbox/fill /sandbox/more");
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(full->status, 4) << fill.stdout_data;
}

TEST_F(GuestImage, FileScriptsAndRemoveAndRename) {
  // The fixture is a 5-byte file with a fixed mtime, a relative symlink to it, a hidden file and a
  // subdirectory.
  ASSERT_EQ(sh("mkdir -p /sandbox/d/sub && printf 12345 > /sandbox/d/f.txt && ln -s f.txt /sandbox/d/link && "
               "touch /sandbox/d/.hidden && touch -d @1700000000 /sandbox/d/f.txt").exit_code, 0);

  auto stat_file = run(shell_script_command(kStatScript, "/sandbox/d/f.txt"));
  // The fields are type, size, mode and mtime. 81a4 is st_mode in hex, that is 0100644, a regular
  // file with mode 0644.
  EXPECT_EQ(stat_file.stdout_data, "file\t5\t81a4\t1700000000\n");
  auto stat_dir = run(shell_script_command(kStatScript, "/sandbox/d"));
  EXPECT_THAT(stat_dir.stdout_data, StartsWith("dir\t"));
  auto stat_link = run(shell_script_command(kStatScript, "/sandbox/d/link"));
  // a1ff is 0120777. Size 5 is the length of the link target "f.txt", not of the file it points
  // to.
  EXPECT_THAT(stat_link.stdout_data, StartsWith("symlink\t5\ta1ff\t"));  // the link itself
  auto stat_missing = run(shell_script_command(kStatScript, "/sandbox/nope"));
  EXPECT_EQ(stat_missing.exit_code, 10);
  EXPECT_EQ(stat_missing.stderr_data, "path not found\n");

  // Directory size depends on the file system, so it is read from the guest. pop_back drops stat's
  // newline.
  std::string sub_size = sh("stat -c %s /sandbox/d/sub").stdout_data;
  sub_size.pop_back();
  auto list = run(shell_script_command(kListScript, "/sandbox/d"));
  EXPECT_EQ(list.exit_code, 0);
  // Shell expansion order: the visible names sorted, then the dot files.
  EXPECT_EQ(list.stdout_data,
            "file\t5\t0\tf.txt\nsymlink\t5\t1\tlink\ndir\t" + sub_size + "\t0\tsub\nfile\t0\t0\t.hidden\n");
  // Listing a path that is not a directory exits with 11. A missing path given to the stat script
  // exits with 10.
  EXPECT_EQ(run(shell_script_command(kListScript, "/sandbox/d/f.txt")).exit_code, 11);

  EXPECT_EQ(run(shell_script_command(kExistsScript, "/sandbox/d/f.txt")).stdout_data, "yes\n");
  EXPECT_EQ(run(shell_script_command(kExistsScript, "/sandbox/d/none")).stdout_data, "no\n");

  EXPECT_EQ(run({"/bin/rm", "-f", "/sandbox/d/none"}).exit_code, 0);
  const auto rm_dir = run({"/bin/rm", "-f", "/sandbox/d/sub"});
  // rm -f ignores a missing file but still fails on a directory without -r.
  EXPECT_EQ(rm_dir.exit_code, 1);
  EXPECT_THAT(rm_dir.stderr_data, HasSubstr("sub"));
  EXPECT_EQ(run({"/bin/mv", "/sandbox/d/f.txt", "/sandbox/d/g.txt"}).exit_code, 0);
  EXPECT_EQ(run(shell_script_command(kExistsScript, "/sandbox/d/f.txt")).stdout_data, "no\n");
  EXPECT_EQ(run({"/bin/rm", "-f", "/sandbox/d/g.txt"}).exit_code, 0);
  EXPECT_EQ(run(shell_script_command(kExistsScript, "/sandbox/d/g.txt")).stdout_data, "no\n");
}

TEST_F(GuestImage, GuestProgramsReachHttpsThroughTheHost) {
  std::vector<proxy::HttpRequest> received;
  // The handler refers to this test's locals, so it is cleared at the end.
  guest_->set_http_handler([&](const vm::HttpRequestFrame& frame) -> std::vector<std::string> {
    // The parser has already read the JSON with the proxy's own reader.
    if (!frame.request) return {proxy::build_reply_error_frame(frame.id, frame.request.error())};
    const proxy::HttpRequest* request = &*frame.request;
    received.push_back(*request);
    // This URL gets an error reply. The others get a 200 with the method and body echoed back.
    if (request->url == "https://denied.example/") {
      return {proxy::build_reply_error_frame(frame.id, proxy::HttpProxyError::denied_host("denied.example"))};
    }
    proxy::HttpProxyResponse response;
    response.status = 200;
    response.headers = {{"content-type", "application/json"}};
    // The 40000-byte pad makes the reply body large.
    response.body = nlohmann::json{{"method", request->method}, {"echo", request->body.value_or("")},
                                   {"pad", std::string(40000, 'p')}}.dump();
    auto frames = proxy::build_reply_frames(frame.id, response);
    EXPECT_TRUE(frames.has_value());
    return frames.value_or(std::vector<std::string>{});
  });

  const auto py = run({"python3", "-c",
                       "import quorrel_http as q\n"
                       "r = q.post('https://api.example.com/x', body='ping', headers={'x-a': '1'})\n"
                       "print(r.status, r.headers['content-type'], r.json()['method'], r.json()['echo'], len(r.body))\n"
                       "try:\n"
                       "    q.get('https://denied.example/')\n"
                       "except q.HttpError as e:\n"
                       "    print(e.code, e.message)\n"});
  // nlohmann::json keeps object keys sorted, so dumping the same three fields gives the same body
  // the guest received and measured.
  const std::size_t body_len =
      nlohmann::json{{"method", "POST"}, {"echo", "ping"}, {"pad", std::string(40000, 'p')}}.dump().size();
  EXPECT_EQ(py.stdout_data, "200 application/json POST ping " + std::to_string(body_len) +
                                "\nDENIED_HOST domain not in whitelist: denied.example\n");
  EXPECT_EQ(py.stderr_data, "");
  ASSERT_EQ(received.size(), 2u);
  // Only the header the script set reaches the handler.
  EXPECT_EQ(received[0].headers, (std::map<std::string, std::string>{{"x-a", "1"}}));
  EXPECT_EQ(received[0].body, "ping");

  const auto cmd = run({"sh", "-c", "quorrel-http -X GET https://api.example.com/y | head -c 20; echo; "
                                    "quorrel-http https://denied.example/; echo rc=$?"});
  // The first 20 bytes of the sorted JSON are {"echo":"","method":. The echo is empty because a
  // GET has no body. The denied request makes the CLI exit with 1.
  EXPECT_EQ(cmd.stdout_data, "{\"echo\":\"\",\"method\":\nrc=1\n");
  EXPECT_EQ(cmd.stderr_data, "quorrel-http: DENIED_HOST: domain not in whitelist: denied.example\n");
  guest_->set_http_handler(nullptr);
}

}  // namespace
}  // namespace quorrel::qemu_test
