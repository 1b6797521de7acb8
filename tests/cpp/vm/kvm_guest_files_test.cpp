// File transfer with the FS frames and the script-based file operations,
// against the freestanding test guest (its in-memory file table answers both).
#include <gtest/gtest.h>

#include "test_guest_fixture.h"
#include "vm/guest_file_ops/guest_file_ops.h"

namespace quorrel::vm {
namespace {

using testing_support::make_backend;
using testing_support::test_guest_config;

// Gives "<no error>" when r holds a value, so the helper can go both into failure messages and
// into EXPECT_EQ against an expected error text; otherwise it is the error's to_string().
std::string error_text(const auto& r) { return r ? std::string("<no error>") : r.error().to_string(); }

// Runs a guest command with default options and requires both a delivered result and exit code 0.
// Because ASSERT_* inside a void helper only returns from the helper, a failure here is recorded
// but the calling test keeps running.
void run_ok(KvmBackend& vm, std::vector<std::string> argv) {
  auto r = vm.run_command_with_options(argv, {});
  ASSERT_TRUE(r) << error_text(r);
  ASSERT_EQ(r->exit_code, 0) << argv[0] << ": " << r->stderr_data;
}

class KvmGuestFiles : public testing_support::SharedTestGuest<KvmGuestFiles> {
};

TEST_F(KvmGuestFiles, RoundTripOfEveryByteValue) {
  std::string data;
  // 7 is odd, so within each block of 256 consecutive i the values (7i + block) mod 256 hit every
  // byte once. For example, i=1 gives 7 and i=256 gives 1792+1=1793, whose low byte is 0x01. All
  // 256 values therefore appear 256 times each.
  for (int i = 0; i < 65536; ++i) data.push_back(static_cast<char>((i * 7 + i / 256) & 0xFF));
  // Puts CR/LF, the characters a line-based reader would split on, at the very start of the
  // payload.
  data.replace(0, 4, "\r\n\r\n");
  ASSERT_TRUE(vm_->write_file("/sandbox/blob", data));
  // The 27-character prefix is "FS:WRITE:" (9), "13:" (3), the 13-byte path (total 25), "\n" (26),
  // then the first digit of the payload length 65536 (27).
  EXPECT_EQ(vm_->channel().last_command().substr(0, 27), "FS:WRITE:13:/sandbox/blob\n6");
  auto back = vm_->read_file("/sandbox/blob");
  ASSERT_TRUE(back) << error_text(back);
  EXPECT_EQ(back->size(), data.size());
  EXPECT_TRUE(*back == data) << "carriage returns and newlines inside the payload arrive unchanged";
  // A read request is just the path frame, with no length or payload after the newline.
  EXPECT_EQ(vm_->channel().last_command(), "FS:READ:13:/sandbox/blob\n");
  EXPECT_EQ(vm_->state(), BackendState::Ready);

  // An empty payload is a valid write, and reading it back gives an empty string rather than an
  // error.
  ASSERT_TRUE(vm_->write_file("/sandbox/empty", ""));
  EXPECT_EQ(vm_->read_file("/sandbox/empty").value(), "");
}

TEST_F(KvmGuestFiles, StatusCodesBecomeGuestFileErrors) {
  auto missing = vm_->read_file("/sandbox/never-written");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), MicrovmError::Kind::GuestFile);
  EXPECT_EQ(missing.error().to_string(), "guest file error: /sandbox/never-written: path not found");
  // Each pair is a canned FSRESULT line and the text that ends the resulting guest file error.
  // Status 4 shows an error status with a data field is still an error, and 200 fits in a byte but
  // has no name.
  const std::pair<std::string, std::string> statuses[] = {
      {"FSRESULT:2\n", "I/O error"},
      {"FSRESULT:3\n", "permission denied"},
      {"FSRESULT:4:5:ABCDE\n", "out of space"},
      {"FSRESULT:200\n", "unknown status code 200"},
  };
  for (const auto& [reply, kind] : statuses) {
    // The canned reply is armed again before the write, so each of the two operations is given the
    // same status.
    run_ok(*vm_, {"fsreply", "text", reply});
    EXPECT_EQ(error_text(vm_->read_file("/sandbox/x")), "guest file error: /sandbox/x: " + kind);
    run_ok(*vm_, {"fsreply", "text", reply});
    EXPECT_EQ(error_text(vm_->write_file("/sandbox/x", "data")), "guest file error: /sandbox/x: " + kind);
  }
  // A success status on a write is enough, and the 3 bytes of data that come with it are not
  // checked.
  run_ok(*vm_, {"fsreply", "text", "FSRESULT:0:3:xyz\n"});
  EXPECT_TRUE(vm_->write_file("/sandbox/x", "data")) << "the data of a successful write reply is ignored";
  EXPECT_EQ(vm_->state(), BackendState::Ready);
}

// A wrong answer ends the operation and retires its VM: whatever the guest
// still sends would otherwise reach the next operation.
TEST_F(KvmGuestFiles, WrongAnswersEndTheOperationAndRetireTheVm) {
  // The cases cover a non-number, 256 (one past the u8 range), a declared length of 3 followed by
  // "abcd" (the byte after "abc" is 'd', not the newline), and frames from other protocols
  // arriving where FSRESULT is expected.
  const std::pair<std::string, std::string> cases[] = {
      {"FSRESULT:x\n", "guest FSRESULT missing numeric field"},
      {"FSRESULT:256\n", "guest FSRESULT status code exceeds u8 range: 256"},
      {"FSRESULT:0:3:abcd\n", "guest FSRESULT frame does not end with newline"},
      {"PONG\n", "unexpected PONG frame during file operation"},
      {"OUTPUT:1:hello\n", "unexpected serial line while waiting for FSRESULT: OUTPUT:1:hello"},
      {"EXIT:0\n", "unexpected serial line while waiting for FSRESULT: EXIT:0"},
      {"STREAM:START:0\n", "unexpected STREAM frame while waiting for FSRESULT: StreamStart(0)"},
      {"HTTP:REQUEST:7:37:{\"method\":\"GET\",\"url\":\"https://a.b/\"}\n",
       "unexpected STREAM frame while waiting for FSRESULT: HttpRequest(HttpRequestFrame { id: 7, method: GET, url: "
       "https://a.b/ })"},
  };
  for (const auto& [reply, message] : cases) {
    // Each case gets its own backend because the failure leaves it Destroyed, which would break
    // the shared vm_ for later tests.
    auto vm = make_backend();
    ASSERT_TRUE(vm);
    run_ok(*vm, {"fsreply", "text", reply});
    const std::string text = error_text(vm->read_file("/sandbox/x"));
    // starts_with, because the message may carry more text after the expected part.
    EXPECT_TRUE(text.starts_with("KVM backend error: " + message)) << text;
    EXPECT_EQ(vm->state(), BackendState::Destroyed) << reply;
  }
  // Lines the guest may print around its reply are ignored.
  run_ok(*vm_, {"fsreply", "text", "READY\nnoise\nFSRESULT:0:2:ok\n"});
  EXPECT_EQ(vm_->read_file("/sandbox/x").value(), "ok");
  // A plain command afterwards shows that nothing from the file reply was left behind to confuse
  // the next exchange.
  run_ok(*vm_, {"echo", "still", "usable"});
}

TEST_F(KvmGuestFiles, ScriptOperationsEndToEnd) {
  // The script-based operations take this runner and carry out their work as guest commands
  // through vm_, not as FS frames.
  const auto run = command_runner(*vm_);
  ASSERT_TRUE(vm_->write_file("/sandbox/docs/a.txt", "alpha"));
  ASSERT_TRUE(vm_->write_file("/sandbox/docs/sub/b.txt", "bravo!"));

  // The file was written through FS frames, and its stat comes back through the script path from
  // the same in-memory table.
  auto st = stat_guest_path(run, "/sandbox/docs/a.txt");
  ASSERT_TRUE(st) << error_text(st);
  // Size 5 is the length of "alpha". Mode 0100644 is the POSIX regular-file type bits plus
  // rw-r--r--, and the timestamp is the fixed value the test guest reports.
  EXPECT_EQ(*st, (FileStat{"/sandbox/docs/a.txt", false, true, 5, 0100644, 1700000000000ULL}));
  auto dir = stat_guest_path(run, "/sandbox/docs");
  ASSERT_TRUE(dir) << error_text(dir);
  EXPECT_TRUE(dir->is_dir);

  auto entries = list_guest_dir(run, "/sandbox/docs");
  ASSERT_TRUE(entries) << error_text(entries);
  // The sub directory exists only because b.txt was written beneath it, and it is listed with size
  // 4096.
  EXPECT_EQ(*entries, (std::vector<DirEntry>{{"a.txt", FileType::File, 5, false}, {"sub", FileType::Dir, 4096, false}}));
  // Listing a file is a backend error, while a missing path becomes a guest file error like the FS
  // frames produce.
  EXPECT_EQ(error_text(list_guest_dir(run, "/sandbox/docs/a.txt")),
            "KVM backend error: guest list_dir target is not a directory: /sandbox/docs/a.txt");
  EXPECT_EQ(error_text(list_guest_dir(run, "/sandbox/nodir")), "guest file error: /sandbox/nodir: path not found");

  EXPECT_EQ(guest_file_exists(run, "/sandbox/docs/a.txt"), true);
  EXPECT_EQ(guest_file_exists(run, "/sandbox/docs/c.txt"), false);

  ASSERT_TRUE(rename_guest_path(run, "/sandbox/docs/a.txt", "/sandbox/docs/c.txt"));
  EXPECT_EQ(vm_->read_file("/sandbox/docs/c.txt").value(), "alpha");
  EXPECT_EQ(error_text(vm_->read_file("/sandbox/docs/a.txt")), "guest file error: /sandbox/docs/a.txt: path not found");
  // The source is already gone, so mv fails, and the error carries its exit code and stderr word
  // for word.
  EXPECT_EQ(error_text(rename_guest_path(run, "/sandbox/docs/a.txt", "/sandbox/docs/d.txt")),
            "KVM backend error: guest rename failed for /sandbox/docs/a.txt: exit_code=1, "
            "stderr=mv: cannot stat '/sandbox/docs/a.txt': No such file or directory\n");

  ASSERT_TRUE(remove_guest_file(run, "/sandbox/docs/c.txt"));
  EXPECT_EQ(guest_file_exists(run, "/sandbox/docs/c.txt"), false);
  // Removal uses rm -f, so a path that is already gone still counts as success.
  EXPECT_TRUE(remove_guest_file(run, "/sandbox/docs/c.txt")) << "rm -f of a missing path";
  // Removing a directory is refused with rm's own message rather than being deleted recursively.
  EXPECT_EQ(error_text(remove_guest_file(run, "/sandbox/docs/sub")),
            "KVM backend error: guest remove_file failed for /sandbox/docs/sub: exit_code=1, "
            "stderr=rm: cannot remove '/sandbox/docs/sub': Is a directory\n");
  EXPECT_EQ(error_text(stat_guest_path(run, "/sandbox/docs/c.txt")), "guest file error: /sandbox/docs/c.txt: path not found");
  ASSERT_TRUE(remove_guest_file(run, "/sandbox/docs/sub/b.txt"));
}

TEST_F(KvmGuestFiles, TenMebibyteLimit) {
  // 10485760 bytes is exactly 10 MiB, the largest payload allowed.
  const std::string limit(10485760, 'z');
  // The test guest keeps at most 64 KiB per file: it reads the whole frame
  // and answers "out of space", which shows the frame went out.
  EXPECT_EQ(error_text(vm_->write_file("/sandbox/big", limit)), "guest file error: /sandbox/big: out of space");
  // The whole frame went out: the header "FS:WRITE:12:/sandbox/big\n10485760:" plus 10485760
  // payload bytes plus one trailing byte.
  EXPECT_EQ(vm_->channel().last_command().size(), std::string("FS:WRITE:12:/sandbox/big\n10485760:").size() + limit.size() + 1);

  // The checks below read last_command() and the serial input as empty to mean "nothing was sent".
  // That only holds if this call clears what the previous write left there.
  vm_->clear_pool_artifacts();
  const std::string over(10485761, 'z');
  // One byte over the limit is rejected as a config error before any frame is built.
  EXPECT_EQ(error_text(vm_->write_file("/sandbox/big", over)),
            "invalid microVM config: FS:WRITE 数据超过 10MB 限制: 10485761 bytes");
  EXPECT_TRUE(vm_->channel().last_command().empty()) << "nothing was sent";
  EXPECT_TRUE(vm_->channel().serial().input().empty());
  // The rejected write leaves the backend usable.
  EXPECT_TRUE(vm_->write_file("/sandbox/small", "ok"));
}

TEST(KvmGuestFileEnds, GuestExitIsReported) {
  REQUIRE_KVM();
  auto vm = make_backend();
  ASSERT_TRUE(vm);
  // "reset" makes the guest exit in place of answering. The read then reports the exit reason, and
  // the backend is destroyed.
  run_ok(*vm, {"fsreply", "reset"});
  EXPECT_EQ(error_text(vm->read_file("/sandbox/x")),
            "KVM backend error: guest exited unexpectedly before returning FSRESULT frame: Shutdown");
  EXPECT_EQ(vm->state(), BackendState::Destroyed);
}

TEST(KvmGuestFileEnds, WatchdogDestroysTheBackend) {
  REQUIRE_KVM();
  core::SandboxConfig sc;
  // A 1-second sandbox timeout replaces the default, so the hanging guest is cut off quickly.
  sc.timeout_secs = 1;
  auto vm = make_backend(sc);
  ASSERT_TRUE(vm);
  // The guest now never answers the next file operation.
  run_ok(*vm, {"fsreply", "hang"});
  const auto started = std::chrono::steady_clock::now();
  const std::string text = error_text(vm->write_file("/sandbox/x", "data"));
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(text.starts_with("KVM backend error: guest file operation timed out: KVM_RUN interrupted by watchdog: ")) << text;
  EXPECT_NE(text.find("; serial="), std::string::npos) << text;
  EXPECT_NE(text.find("READY"), std::string::npos) << "the console preview is part of the message: " << text;
  // 900 ms rather than 1 s leaves slack for timer granularity while still ruling out an immediate
  // failure.
  EXPECT_GE(waited, std::chrono::milliseconds(900)) << "the sandbox's 1 s limit, not the 30 s default";
  EXPECT_EQ(vm->state(), BackendState::Destroyed);
  EXPECT_FALSE(vm->guest_ready());
  // Once destroyed, the state check fails every transfer, even an empty write, before anything is
  // sent.
  EXPECT_EQ(error_text(vm->read_file("/sandbox/x")), "microVM lifecycle error: KVM backend is not in Ready state");
  EXPECT_EQ(error_text(vm->write_file("/sandbox/x", "")), "microVM lifecycle error: KVM backend is not in Ready state");
}

TEST(KvmGuestFileEnds, TransfersNeedReadyAndBootTheGuest) {
  REQUIRE_KVM();
  auto vm = make_backend();
  ASSERT_TRUE(vm);
  // A freshly built backend has not booted its guest yet.
  ASSERT_FALSE(vm->guest_ready());
  // A "path not found" reply proves the request reached a running guest, so this read had to boot
  // it first.
  EXPECT_EQ(error_text(vm->read_file("/sandbox/none")), "guest file error: /sandbox/none: path not found");
  EXPECT_TRUE(vm->guest_ready()) << "the first transfer boots the guest";

  // This rootfs halts right after boot, so the transfer's boot step fails with the exit reason
  // Hlt.
  auto halting = make_backend({}, test_guest_config(64, "rootfs-halt.cpio.gz"), KvmBuildOptions{"/dev/kvm", false});
  ASSERT_TRUE(halting);
  EXPECT_EQ(error_text(halting->write_file("/sandbox/x", "d")),
            "KVM backend error: guest exited before entering command loop: Hlt");

  // After an explicit destroy, transfers fail the same Ready-state check that the watchdog case
  // hits.
  vm->destroy();
  EXPECT_EQ(error_text(vm->read_file("/sandbox/x")), "microVM lifecycle error: KVM backend is not in Ready state");
}

}  // namespace
}  // namespace quorrel::vm
