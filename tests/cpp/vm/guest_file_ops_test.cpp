/*
 * Tests the host side of guest file operations: path validation, the argv built for each
 * operation, how a command result becomes success or an error, and the parsers for stat, list and
 * exists output. Pure functions are checked with tables of inputs and exact messages. The
 * operations run against ScriptedRunner, which records each argv and returns a canned result. They
 * also run against ScriptsOnHost, which executes the same shell scripts on this machine with
 * /sandbox/ words mapped into a temporary directory. Each of the five operations checks its paths
 * before calling the runner.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "vm/guest_file_ops/guest_file_ops.h"

// posix_spawn takes the environment explicitly; the scripts run with this process's own.
extern char** environ;

namespace quorrel::vm {
namespace {

// Returns a placeholder on success, so a text comparison fails readably instead of calling error()
// on a value.
std::string error_text(const auto& r) { return r ? std::string("<no error>") : r.error().to_string(); }

// The cases show precedence. "/tmp/x\n" fails on its newline, not its prefix. The first string is
// built with length 14 to keep its NUL and also holds a newline, yet the NUL is reported.
TEST(ValidateGuestPath, ChecksInOrderFirstFailureWins) {
  const std::pair<std::string, std::string> refused[] = {
      {"", "guest file path must not be empty"},
      {std::string("/sandbox/a\0b\nc", 14), "guest file path must not contain NUL bytes"},
      {"/sandbox/a\nb", "guest file path must not contain newline or carriage return characters"},
      {"/sandbox/a\rb", "guest file path must not contain newline or carriage return characters"},
      {"/tmp/x\n", "guest file path must not contain newline or carriage return characters"},
      {"/sandbox", "guest file path must start with /sandbox/: /sandbox"},
      {"sandbox/x", "guest file path must start with /sandbox/: sandbox/x"},
      {"/tmp/x", "guest file path must start with /sandbox/: /tmp/x"},
      {"/sandboxx/a", "guest file path must start with /sandbox/: /sandboxx/a"},
      {"/sandbox/a/../b", "guest file path must not contain '..' path traversal: /sandbox/a/../b"},
      {"/sandbox/..", "guest file path must not contain '..' path traversal: /sandbox/.."},
      {"/sandbox/../../etc", "guest file path must not contain '..' path traversal: /sandbox/../../etc"},
  };
  for (const auto& [path, message] : refused) {
    auto r = validate_guest_path(path);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().kind(), MicrovmError::Kind::InvalidConfig) << path;
    EXPECT_EQ(r.error().text(), message);
  }
  // '..' inside a longer name, "...", a lone '.', doubled slashes and the bare "/sandbox/" are all
  // accepted; '..' is refused here only as a whole path component.
  for (std::string ok : {"/sandbox/", "/sandbox/a..b", "/sandbox/...", "/sandbox/.hidden", "/sandbox/a/./b", "/sandbox//x"}) {
    EXPECT_TRUE(validate_guest_path(ok)) << ok;
  }
}

TEST(ShellScriptCommand, FiveWordsWithScriptAndPath) {
  // With sh -c, the word after the script becomes $0 and the path becomes $1, so the path reaches
  // the script as an argument rather than as part of its text.
  EXPECT_EQ(shell_script_command(kExistsScript, "/sandbox/x"),
            (std::vector<std::string>{"/bin/sh", "-c", std::string(kExistsScript), "quorrel-file-op", "/sandbox/x"}));
  // Each script opens with an empty line and ends with exactly one newline.
  for (std::string_view script : {kStatScript, kListScript, kExistsScript}) {
    EXPECT_TRUE(script.starts_with("\n") && script.ends_with("\n") && !script.ends_with("\n\n"));
  }
}

// Fields are stdout, stderr, exit code and timed-out flag, in the order the tables here use them.
GuestCommandResult exited(int code, std::string err = {}) { return {"", std::move(err), code, false}; }

TEST(EnsureSuccess, EveryRowOfTheExitTable) {
  struct Case {
    GuestCommandResult result;
    std::string text;  // "" = success
  };
  // A timeout wins even with exit code 0, and a missing exit code is its own error. Code 0
  // succeeds whatever stderr holds, 10 becomes a guest file error and 11 a not-a-directory error.
  // Any other code reports the code and stderr, with invalid UTF-8 replaced by U+FFFD (bytes EF BF
  // BD).
  const Case cases[] = {
      {{"", "", std::nullopt, true}, "KVM backend error: guest stat timed out for /sandbox/p"},
      {{"", "", 0, true}, "KVM backend error: guest stat timed out for /sandbox/p"},
      {{"", "", std::nullopt, false}, "KVM backend error: guest stat did not return an exit code for /sandbox/p"},
      {exited(0, "ignored"), ""},
      {exited(10, "path not found"), "guest file error: /sandbox/p: path not found"},
      {exited(11), "KVM backend error: guest stat target is not a directory: /sandbox/p"},
      {exited(12, "stat: bad"), "KVM backend error: guest stat failed for /sandbox/p: exit_code=12, stderr=stat: bad"},
      {exited(-1, "\xff!"), "KVM backend error: guest stat failed for /sandbox/p: exit_code=-1, stderr=\xEF\xBF\xBD!"},
  };
  for (const auto& c : cases) {
    auto r = ensure_success(c.result, "stat", "/sandbox/p");
    EXPECT_EQ(r ? "" : r.error().to_string(), c.text);
  }
  // For exit 10 the error text is only the path; its kind equals the one built from status 1,
  // which prints as "path not found".
  auto missing = ensure_success(exited(10), "list_dir", "/sandbox/q");
  ASSERT_FALSE(missing);
  ASSERT_EQ(missing.error().kind(), MicrovmError::Kind::GuestFile);
  EXPECT_EQ(missing.error().text(), "/sandbox/q");
  EXPECT_EQ(*missing.error().guest_file_kind(), GuestFileErrorKind::from_status(1))
      << "the same kind as FSRESULT status 1";
}

TEST(EnsureSuccess, StandardErrorIsCutAt512Characters) {
  const std::string prefix = "KVM backend error: guest rename failed for /sandbox/p: exit_code=1, stderr=";
  const auto text = [&](std::string err) { return ensure_success(exited(1, std::move(err)), "rename", "/sandbox/p").error().to_string(); };
  // 600 and 513 characters are both over the limit, so each is cut to 512 with "..." appended;
  // exactly 512 is left whole.
  EXPECT_EQ(text(std::string(600, 'e')), prefix + std::string(512, 'e') + "...");
  EXPECT_EQ(text(std::string(512, 'e')), prefix + std::string(512, 'e')) << "exactly 512: nothing appended";
  EXPECT_EQ(text(std::string(513, 'e')), prefix + std::string(512, 'e') + "...");
  // Characters, not bytes: 600 two-byte characters keep 512 of them whole.
  std::string wide;
  // Each é is two bytes, so 512 characters take 1024 bytes and no character is split.
  for (int i = 0; i < 600; ++i) wide += "\xC3\xA9";
  std::string kept;
  for (int i = 0; i < 512; ++i) kept += "\xC3\xA9";
  EXPECT_EQ(text(wide), prefix + kept + "...");
}

TEST(ParseFileType, ExactNamesOnly) {
  const std::pair<std::string, FileType> known[] = {
      {"file", FileType::File}, {"dir", FileType::Dir}, {"symlink", FileType::Symlink}, {"other", FileType::Other}};
  // Each name round-trips through parse_file_type and file_type_name.
  for (const auto& [text, type] : known) {
    EXPECT_EQ(parse_file_type(text), type);
    EXPECT_EQ(file_type_name(type), text);
  }
  // Matching is exact: no case folding and no trimming of spaces.
  for (std::string bad : {"File", "DIR", "", " file", "fifo"}) {
    auto r = parse_file_type(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().to_string(), "KVM backend error: unknown guest file type: " + bad);
  }
}

TEST(ParseStatOutput, FieldsAndErrors) {
  // Leading empty and "\r"-only lines are skipped, a trailing "\r" is dropped and later lines are
  // ignored. Size and seconds are decimal and the mode is hex; modified_ms is seconds times 1000,
  // so 1700000000 becomes 1700000000000.
  auto ok = parse_stat_output("/sandbox/f", "\n\r\nfile\t12\t81a4\t1700000000\r\nignored\n");
  ASSERT_TRUE(ok) << error_text(ok);
  EXPECT_EQ(*ok, (FileStat{"/sandbox/f", false, true, 12, 0x81A4, 1700000000000ULL}));
  // 0x81A4 = 33188: a regular file with permission bits 0644.
  EXPECT_EQ(ok->mode, 33188u);

  auto dir = parse_stat_output("/sandbox/d", "dir\t4096\t41ED\t0\n");
  ASSERT_TRUE(dir);
  EXPECT_TRUE(dir->is_dir);
  EXPECT_FALSE(dir->is_file);
  EXPECT_EQ(dir->mode, 0x41EDu);
  EXPECT_EQ(dir->modified_ms, 0u);
  // A final line without a newline is accepted.
  auto link = parse_stat_output("/sandbox/l", "symlink\t7\ta1ff\t5");
  ASSERT_TRUE(link);
  EXPECT_FALSE(link->is_dir || link->is_file);
  // The u64 maximum in seconds times 1000 would overflow, so the result saturates at the u64
  // maximum; ffffffff is the largest mode that fits in 32 bits.
  auto huge = parse_stat_output("/sandbox/h", "other\t18446744073709551615\tffffffff\t18446744073709551615");
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->size, ~std::uint64_t{0});
  EXPECT_EQ(huge->mode, 0xFFFFFFFFu);
  EXPECT_EQ(huge->modified_ms, ~std::uint64_t{0}) << "seconds x 1000 saturates";
  // 18446744073709551 × 1000 = 18446744073709551000, still below 18446744073709551615, so it is
  // kept exact.
  auto edge = parse_stat_output("/sandbox/h", "other\t0\t0\t18446744073709551");
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->modified_ms, 18446744073709551000ULL) << "the largest value that does not saturate";

  const auto wrapped = [](std::string message, std::string line) {
    return "KVM backend error: failed to parse guest file operation output: " + message + "; line=" + line;
  };
  // The field count is checked first ("bogus\tx" is missing its mode, not a bad size), then the
  // numbers, then the kind. The timestamp takes the rest of the line, so a fifth field makes
  // "1\t2" an invalid timestamp; a 9-digit hex mode exceeds 32 bits.
  const std::pair<std::string, std::string> errors[] = {
      {"", "KVM backend error: guest stat returned empty output"},
      {"\r\n\n", "KVM backend error: guest stat returned empty output"},
      {"file", wrapped("missing size", "file")},
      {"file\t1", wrapped("missing mode", "file\t1")},
      {"file\t1\t81a4", wrapped("missing modified timestamp", "file\t1\t81a4")},
      {"bogus\tx", wrapped("missing mode", "bogus\tx")},
      {"file\t\t81a4\t1", wrapped("invalid size: cannot parse integer from empty string", "file\t\t81a4\t1")},
      {"file\t-1\t81a4\t1", wrapped("invalid size: invalid digit found in string", "file\t-1\t81a4\t1")},
      {"file\t18446744073709551616\t0\t1",
       wrapped("invalid size: number too large to fit in target type", "file\t18446744073709551616\t0\t1")},
      {"file\t1\t81g4\t1", wrapped("invalid mode: invalid digit found in string", "file\t1\t81g4\t1")},
      {"file\t1\t100000000\t1", wrapped("invalid mode: number too large to fit in target type", "file\t1\t100000000\t1")},
      {"file\t1\t0\t1\t2", wrapped("invalid modified timestamp: invalid digit found in string", "file\t1\t0\t1\t2")},
      {"file\t1\t0\t1.5", wrapped("invalid modified timestamp: invalid digit found in string", "file\t1\t0\t1.5")},
      // Numbers are checked before the kind, and a bad kind is not wrapped.
      {"bogus\tx\t0\t1", wrapped("invalid size: invalid digit found in string", "bogus\tx\t0\t1")},
      {"bogus\t1\t0\t1", "KVM backend error: unknown guest file type: bogus"},
  };
  for (const auto& [output, message] : errors) {
    EXPECT_EQ(error_text(parse_stat_output("/sandbox/p", output)), message) << output;
  }
}

TEST(ParseListOutput, EntriesInOrderAndErrors) {
  // Fields are kind, size, symlink flag and name. The name takes the rest of the line, so tabs
  // inside it survive; blank and "\r"-only lines are skipped.
  auto ok = parse_list_output("dir\t4096\t0\tsub\r\n\nfile\t3\t0\tb c\n"
                              "symlink\t9\t1\t.hidden\nother\t0\t0\tname\twith\ttabs\n");
  ASSERT_TRUE(ok) << error_text(ok);
  const std::vector<DirEntry> expected = {
      {"sub", FileType::Dir, 4096, false},
      {"b c", FileType::File, 3, false},
      {".hidden", FileType::Symlink, 9, true},
      {"name\twith\ttabs", FileType::Other, 0, false},
  };
  // Entries come back in the order of the output lines.
  EXPECT_EQ(*ok, expected);
  // Output with only blank lines is an empty list, where stat reports empty output as an error.
  EXPECT_EQ(parse_list_output("\n\r\n").value(), std::vector<DirEntry>{});

  const auto wrapped = [](std::string message, std::string line) {
    return "KVM backend error: failed to parse guest file operation output: " + message + "; line=" + line;
  };
  // The symlink flag must be exactly "0" or "1": "2", an empty flag and "01" are all refused.
  const std::pair<std::string, std::string> errors[] = {
      {"file", wrapped("missing size", "file")},
      {"file\t1", wrapped("missing symlink flag", "file\t1")},
      {"file\t1\t0", wrapped("missing name", "file\t1\t0")},
      {"file\tx\t0\tn", wrapped("invalid size: invalid digit found in string", "file\tx\t0\tn")},
      {"file\t1\t2\tn", wrapped("invalid symlink flag: 2", "file\t1\t2\tn")},
      {"file\t1\t\tn", wrapped("invalid symlink flag: ", "file\t1\t\tn")},
      {"file\t1\t01\tn", wrapped("invalid symlink flag: 01", "file\t1\t01\tn")},
      {"fifo\t1\t0\tn", "KVM backend error: unknown guest file type: fifo"},
      // The first failing line ends parsing; earlier good lines are not returned.
      {"file\t1\t0\tgood\nfile\t1\t2\tbad\nfifo\t1\t0\tn", wrapped("invalid symlink flag: 2", "file\t1\t2\tbad")},
  };
  for (const auto& [output, message] : errors) {
    EXPECT_EQ(error_text(parse_list_output(output)), message) << output;
  }
}

TEST(DecodeGuestOutput, StrictUtf8) {
  EXPECT_EQ(decode_guest_output("h\xC3\xA9").value(), "h\xC3\xA9");
  // The index is the byte offset of the bad byte, here the third byte.
  EXPECT_EQ(error_text(decode_guest_output("ab\xFF")),
            "KVM backend error: guest output is not UTF-8: invalid utf-8 sequence of 1 bytes from index 2");
}

// ---------------------------------------------------------------------------
// The operations with a scripted runner: what is run, and what becomes of
// the answer.

struct ScriptedRunner {
  // Each argv passed to the runner, in call order.
  std::vector<std::vector<std::string>> calls;
  // Returned for every call until a test changes it; it may hold an error, which the operations
  // must pass on.
  std::expected<GuestCommandResult, MicrovmError> answer = GuestCommandResult{"", "", 0, false};

  // The lambda captures this, so the ScriptedRunner must outlive the runner it returns.
  GuestCommandRunner runner() {
    return [this](const std::vector<std::string>& argv) {
      calls.push_back(argv);
      return answer;
    };
  }
};

TEST(GuestFileOperations, CommandsRunAndValidationComesFirst) {
  ScriptedRunner s;
  auto run = s.runner();
  s.answer = GuestCommandResult{"", "", 0, false};
  EXPECT_TRUE(remove_guest_file(run, "/sandbox/x"));
  EXPECT_TRUE(rename_guest_path(run, "/sandbox/a", "/sandbox/b"));
  ASSERT_EQ(s.calls.size(), 2u);
  // remove runs rm -f and rename runs mv, each with the paths as plain arguments.
  EXPECT_EQ(s.calls[0], (std::vector<std::string>{"/bin/rm", "-f", "/sandbox/x"}));
  EXPECT_EQ(s.calls[1], (std::vector<std::string>{"/bin/mv", "/sandbox/a", "/sandbox/b"}));

  s.calls.clear();
  // Both paths are bad, and the message names the source, so the source is checked first.
  EXPECT_EQ(error_text(rename_guest_path(run, "/tmp/a", "..")), "invalid microVM config: guest file path must start with /sandbox/: /tmp/a")
      << "the source is checked before the target";
  EXPECT_EQ(error_text(rename_guest_path(run, "/sandbox/a", "/sandbox/../b")),
            "invalid microVM config: guest file path must not contain '..' path traversal: /sandbox/../b");
  EXPECT_EQ(error_text(stat_guest_path(run, "/tmp/x")), "invalid microVM config: guest file path must start with /sandbox/: /tmp/x");
  EXPECT_EQ(error_text(list_guest_dir(run, "")), "invalid microVM config: guest file path must not be empty");
  EXPECT_EQ(error_text(guest_file_exists(run, "/sandbox/a\nb")),
            "invalid microVM config: guest file path must not contain newline or carriage return characters");
  EXPECT_EQ(error_text(remove_guest_file(run, "/sandbox")), "invalid microVM config: guest file path must start with /sandbox/: /sandbox");
  // Every refused path was rejected before the runner could be called.
  EXPECT_TRUE(s.calls.empty()) << "nothing runs for a refused path";

  s.answer = GuestCommandResult{"file\t5\t81a4\t2\n", "", 0, false};
  auto st = stat_guest_path(run, "/sandbox/s");
  ASSERT_TRUE(st) << error_text(st);
  EXPECT_EQ(st->size, 5u);
  EXPECT_EQ(s.calls.back(), shell_script_command(kStatScript, "/sandbox/s"));
  s.answer = GuestCommandResult{"file\t5\t0\tn\n", "", 0, false};
  EXPECT_EQ(list_guest_dir(run, "/sandbox/").value(), (std::vector<DirEntry>{{"n", FileType::File, 5, false}}));
  EXPECT_EQ(s.calls.back(), shell_script_command(kListScript, "/sandbox/"));
}

TEST(GuestFileOperations, ExistsAnswersAndFailures) {
  ScriptedRunner s;
  auto run = s.runner();
  // Bytes are decoded as UTF-8 first, then surrounding whitespace is trimmed and the rest must be
  // exactly "yes" or "no"; two lines are refused.
  const std::pair<std::string, std::string> answers[] = {
      {"yes\n", "true"}, {"  no \r\n", "false"}, {"\tyes", "true"},
      {"maybe\n", "KVM backend error: guest file_exists returned unexpected output for /sandbox/e: maybe"},
      {"yes\nno\n", "KVM backend error: guest file_exists returned unexpected output for /sandbox/e: yes\nno"},
      {"\xFFyes", "KVM backend error: guest output is not UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& [out, expected] : answers) {
    s.answer = GuestCommandResult{out, "", 0, false};
    auto r = guest_file_exists(run, "/sandbox/e");
    EXPECT_EQ(r ? (*r ? "true" : "false") : r.error().to_string(), expected) << out;
    EXPECT_EQ(s.calls.back(), shell_script_command(kExistsScript, "/sandbox/e"));
  }
  // A timed-out result is refused even though its output says yes.
  s.answer = GuestCommandResult{"yes\n", "", std::nullopt, true};
  EXPECT_EQ(error_text(guest_file_exists(run, "/sandbox/e")), "KVM backend error: guest file_exists timed out for /sandbox/e");
  s.answer = std::unexpected(MicrovmError::not_ready());
  EXPECT_EQ(error_text(guest_file_exists(run, "/sandbox/e")), "microVM lifecycle error: KVM backend is not in Ready state")
      << "the runner's own error passes through";
  // With exit 10, stderr is not quoted; the text comes from the error kind.
  s.answer = exited(10, "path not found\n");
  EXPECT_EQ(error_text(stat_guest_path(run, "/sandbox/gone")), "guest file error: /sandbox/gone: path not found");
  // For other codes stderr is quoted verbatim, trailing newline included.
  s.answer = exited(1, "rm: cannot remove '/sandbox/d': Is a directory\n");
  EXPECT_EQ(error_text(remove_guest_file(run, "/sandbox/d")),
            "KVM backend error: guest remove_file failed for /sandbox/d: exit_code=1, "
            "stderr=rm: cannot remove '/sandbox/d': Is a directory\n");
}

// ---------------------------------------------------------------------------
// The scripts themselves, run by this machine's /bin/sh and coreutils on a
// directory that stands in for /sandbox/.

class ScriptsOnHost : public testing::Test {
 protected:
  void SetUp() override {
    // base_ holds the captured output files beside root_, so listings of root_ never see them.
    char tmpl[] = "/tmp/quorrel-file-scripts-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    root_ = base_ / "root";
    std::filesystem::create_directory(root_);
  }
  void TearDown() override { std::filesystem::remove_all(base_); }

  // Runs argv with every "/sandbox/..." word moved below root_.
  std::expected<GuestCommandResult, MicrovmError> run_on_host(std::vector<std::string> argv) {
    // Only words starting with "/sandbox/" (9 characters) are moved; a bare "/sandbox" is left as
    // it is.
    for (auto& word : argv) {
      if (word.starts_with("/sandbox/")) word = root_.string() + "/" + word.substr(9);
    }
    std::vector<char*> args;
    // args points into argv's strings, so argv must stay alive and unchanged until posix_spawn
    // returns.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const std::string out_path = (base_ / "stdout").string(), err_path = (base_ / "stderr").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Each run truncates the capture files, so output from an earlier command never mixes into
    // this one.
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so argv[0] must be a full path such as /bin/sh.
    const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn reports failure through its return value, not through errno.
    if (rc != 0) return std::unexpected(MicrovmError::backend_errno(rc));
    int status = 0;
    ::waitpid(pid, &status, 0);
    const auto slurp = [](const std::string& p) {
      std::ifstream in(p, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {});
    };
    GuestCommandResult r{slurp(out_path), slurp(err_path), std::nullopt, false};
    // The exit code is set only for a normal exit; death by a signal leaves it empty, and
    // timed_out is never set here.
    if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    return r;
  }
  GuestCommandRunner runner() {
    return [this](const std::vector<std::string>& argv) { return run_on_host(argv); };
  }
  void write(const std::string& rel, std::string_view data) {
    std::ofstream(root_ / rel, std::ios::binary) << data;
  }

  std::filesystem::path base_, root_;
};

TEST_F(ScriptsOnHost, StatDoesNotFollowTheFinalLink) {
  write("f.txt", "hello world!");
  ::chmod((root_ / "f.txt").c_str(), 0640);
  std::filesystem::create_directory(root_ / "d");
  std::filesystem::create_symlink("f.txt", root_ / "link");
  std::filesystem::create_symlink("nowhere", root_ / "dangling");
  auto run = runner();

  struct stat f{};
  ASSERT_EQ(::lstat((root_ / "f.txt").c_str(), &f), 0);
  auto file = stat_guest_path(run, "/sandbox/f.txt");
  ASSERT_TRUE(file) << error_text(file);
  // The expected stat is built from lstat, so mode and mtime match the host; modified_ms loses any
  // sub-second part.
  EXPECT_EQ(*file, (FileStat{"/sandbox/f.txt", false, true, 12, f.st_mode, static_cast<std::uint64_t>(f.st_mtime) * 1000}));
  EXPECT_EQ(file->mode, 0100640u);

  struct stat l{};
  ASSERT_EQ(::lstat((root_ / "link").c_str(), &l), 0);
  auto link = stat_guest_path(run, "/sandbox/link");
  ASSERT_TRUE(link) << error_text(link);
  EXPECT_FALSE(link->is_dir || link->is_file);
  // The link's target text "f.txt" is 5 bytes; following the link would report 12.
  EXPECT_EQ(link->size, 5u) << "the link's own size (its target text)";
  EXPECT_EQ(link->mode, l.st_mode);
  EXPECT_TRUE(S_ISLNK(link->mode));

  auto dir = stat_guest_path(run, "/sandbox/d");
  ASSERT_TRUE(dir);
  EXPECT_TRUE(dir->is_dir);
  EXPECT_TRUE(S_ISDIR(dir->mode));
  // Existence is judged on the link itself, not on its missing target.
  EXPECT_TRUE(stat_guest_path(run, "/sandbox/dangling")) << "a dangling link exists";
  EXPECT_EQ(error_text(stat_guest_path(run, "/sandbox/missing")), "guest file error: /sandbox/missing: path not found");
}

TEST_F(ScriptsOnHost, ListIncludesHiddenNamesAndLinks) {
  write("b.txt", "abc");
  write(".hidden", "");
  write("..dots", "12");
  write("name with\ttab", "x");
  std::filesystem::create_directory(root_ / "sub");
  std::filesystem::create_symlink("b.txt", root_ / "ln");
  std::filesystem::create_symlink("nowhere", root_ / "dangling");
  auto entries = list_guest_dir(runner(), "/sandbox/");
  ASSERT_TRUE(entries) << error_text(entries);
  std::map<std::string, DirEntry> by_name;
  for (const auto& e : *entries) by_name[e.name] = e;
  // Seven names were made above; '.' and '..' must not appear, and no name may appear twice.
  ASSERT_EQ(by_name.size(), 7u) << "no '.' or '..', nothing twice";
  EXPECT_EQ(by_name["b.txt"], (DirEntry{"b.txt", FileType::File, 3, false}));
  EXPECT_EQ(by_name[".hidden"], (DirEntry{".hidden", FileType::File, 0, false}));
  EXPECT_EQ(by_name["..dots"], (DirEntry{"..dots", FileType::File, 2, false}));
  EXPECT_EQ(by_name["name with\ttab"], (DirEntry{"name with\ttab", FileType::File, 1, false}));
  EXPECT_EQ(by_name["sub"].file_type, FileType::Dir);
  // A link's size is the length of its target text: "b.txt" is 5 and "nowhere" is 7.
  EXPECT_EQ(by_name["ln"], (DirEntry{"ln", FileType::Symlink, 5, true}));
  EXPECT_EQ(by_name["dangling"], (DirEntry{"dangling", FileType::Symlink, 7, true}));
  // The three patterns in turn: plain names, then ".x" names, then "..x" names.
  EXPECT_EQ(entries->at(entries->size() - 2).name, ".hidden");
  EXPECT_EQ(entries->back().name, "..dots");

  // An empty directory gives an empty list, not an error.
  EXPECT_EQ(list_guest_dir(runner(), "/sandbox/sub").value(), std::vector<DirEntry>{}) << "an empty directory";
  EXPECT_EQ(error_text(list_guest_dir(runner(), "/sandbox/b.txt")),
            "KVM backend error: guest list_dir target is not a directory: /sandbox/b.txt");
  EXPECT_EQ(error_text(list_guest_dir(runner(), "/sandbox/none")), "guest file error: /sandbox/none: path not found");
}

TEST_F(ScriptsOnHost, ExistsRemoveAndRename) {
  write("a", "1");
  std::filesystem::create_directory(root_ / "d");
  std::filesystem::create_symlink("nowhere", root_ / "dangling");
  auto run = runner();
  EXPECT_EQ(guest_file_exists(run, "/sandbox/a"), true);
  EXPECT_EQ(guest_file_exists(run, "/sandbox/d"), true);
  // A dangling link counts as present.
  EXPECT_EQ(guest_file_exists(run, "/sandbox/dangling"), true) << "a dangling link is present";
  EXPECT_EQ(guest_file_exists(run, "/sandbox/b"), false);

  EXPECT_TRUE(rename_guest_path(run, "/sandbox/a", "/sandbox/b"));
  EXPECT_EQ(guest_file_exists(run, "/sandbox/a"), false);
  EXPECT_EQ(guest_file_exists(run, "/sandbox/b"), true);
  // The source no longer exists after the first rename, so mv exits with 1 and its own message.
  auto missing = rename_guest_path(run, "/sandbox/a", "/sandbox/c");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().to_string().starts_with("KVM backend error: guest rename failed for /sandbox/a: exit_code=1, stderr="))
      << missing.error().to_string();
  EXPECT_TRUE(missing.error().to_string().ends_with("No such file or directory\n")) << missing.error().to_string();

  EXPECT_TRUE(remove_guest_file(run, "/sandbox/b"));
  // rm -f treats a missing path as success.
  EXPECT_TRUE(remove_guest_file(run, "/sandbox/b")) << "rm -f: a missing path succeeds";
  // rm without -r refuses a directory, so the operation fails and the directory is left in place.
  auto dir = remove_guest_file(run, "/sandbox/d");
  ASSERT_FALSE(dir);
  EXPECT_TRUE(dir.error().to_string().starts_with("KVM backend error: guest remove_file failed for /sandbox/d: exit_code=1, stderr="))
      << dir.error().to_string();
  EXPECT_NE(dir.error().to_string().find("Is a directory"), std::string::npos) << dir.error().to_string();
  EXPECT_TRUE(std::filesystem::is_directory(root_ / "d"));
}

}  // namespace
}  // namespace quorrel::vm
