// The OS level's host file methods against symbolic links a sandboxed
// command could plant in its read-write trees, and against the host's own
// links, which must keep working.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "sdk/host_files.h"

namespace quorrel::sdk {
namespace {

namespace fs = std::filesystem;

std::string contents(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates or truncates the file and writes the data.
void put(const fs::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary) << data;
}

// The errno of a failed operation, 0 on success.
template <class T>
int errno_of(const SdkResult<T>& r) {
  if (r) return 0;
  const auto* io = r.error().io_error();
  // A failure that is not an I/O error, or that carries no OS code, gives -1. A test expecting a
  // particular errno therefore fails on any other kind of error.
  return io && io->raw_os_error() ? *io->raw_os_error() : -1;
}

// The display text of a failed operation, empty on success.
template <class T>
std::string message_of(const SdkResult<T>& r) {
  return r ? std::string() : r.error().to_string();
}

// A read-write tree (as the sandbox sees /tmp) and a directory beside it
// that stands for the host's own files.
class HostFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid in the name keeps parallel runs apart; removing first clears leftovers from an
    // earlier run that had the same pid.
    base_ = fs::path(::testing::TempDir()) / ("quorrel-host-files-" + std::to_string(::getpid()));
    fs::remove_all(base_);
    fs::create_directories(tree_ = base_ / "tree");
    fs::create_directories(host_ = base_ / "host");
    put(host_ / "victim", "host secret\n");
    put(tree_ / "plain", "sandbox output\n");
    fs::create_directories(tree_ / "sub");
    // Only tree_ is a tree, so host_ and base_ lie outside every tree.
    trees_ = {tree_};
  }
  // std::filesystem::remove_all removes symlinks themselves without following them, so links
  // planted during a test do not lead it outside base_.
  void TearDown() override { fs::remove_all(base_); }

  fs::path base_, tree_, host_;
  std::vector<fs::path> trees_;
};

TEST_F(HostFiles, PlantedLinksBeneathATreeAreNeverFollowed) {
  // What a sandboxed command can leave in its tree.
  fs::create_symlink(host_ / "victim", tree_ / "file-link");
  fs::create_symlink(host_, tree_ / "dir-link");
  fs::create_symlink(host_ / "victim", tree_ / "sub" / "nested-link");
  // The link target is relative, so the case covers a link read relative to where it sits rather
  // than an absolute target.
  fs::create_symlink("../../host/victim", tree_ / "relative-link");

  struct Case {
    const char* name;
    std::function<int()> op;
    int expected_errno;
  };
  const std::string t = tree_.string();
  // Each case wraps one call in a lambda capturing by reference, so that t and trees_ are read
  // when the case runs. Every call crosses a link inside the tree: as the final component, as an
  // intermediate directory, nested, or relative. Renames are refused whether the link is in the
  // source, the destination or both.
  const Case cases[] = {
      {"read through a file link", [&] { return errno_of(read_host_file(t + "/file-link", trees_)); }, ELOOP},
      {"read through a relative file link", [&] { return errno_of(read_host_file(t + "/relative-link", trees_)); },
       ELOOP},
      {"read through a nested link", [&] { return errno_of(read_host_file(t + "/sub/nested-link", trees_)); },
       ELOOP},
      {"read through a directory link", [&] { return errno_of(read_host_file(t + "/dir-link/victim", trees_)); },
       ELOOP},
      {"write through a file link", [&] { return errno_of(write_host_file(t + "/file-link", "HOST DATA", trees_)); },
       ELOOP},
      {"write through a directory link",
       [&] { return errno_of(write_host_file(t + "/dir-link/victim", "HOST DATA", trees_)); }, ELOOP},
      {"create through a directory link",
       [&] { return errno_of(write_host_file(t + "/dir-link/new", "HOST DATA", trees_)); }, ELOOP},
      {"remove through a directory link", [&] { return errno_of(remove_host_path(t + "/dir-link/victim", trees_)); },
       ELOOP},
      {"rename within a directory link",
       [&] { return errno_of(rename_host_path(t + "/dir-link/victim", t + "/dir-link/moved", trees_)); }, ELOOP},
      {"rename out of a directory link",
       [&] { return errno_of(rename_host_path(t + "/dir-link/victim", t + "/stolen", trees_)); }, ELOOP},
      {"rename into a directory link",
       [&] { return errno_of(rename_host_path(t + "/plain", t + "/dir-link/victim", trees_)); }, ELOOP},
  };
  for (const auto& c : cases) EXPECT_EQ(c.op(), c.expected_errno) << c.name;
  // After all refusals, the host file must be untouched and nothing may be created on either side
  // of a link.
  EXPECT_EQ(contents(host_ / "victim"), "host secret\n");
  EXPECT_FALSE(fs::exists(host_ / "new"));
  EXPECT_FALSE(fs::exists(host_ / "moved"));
  EXPECT_FALSE(fs::exists(tree_ / "stolen"));
  EXPECT_EQ(contents(tree_ / "plain"), "sandbox output\n");
}

TEST_F(HostFiles, RemovingAPlantedLinkRemovesTheLinkOnly) {
  fs::create_symlink(host_ / "victim", tree_ / "file-link");
  fs::create_symlink(host_, tree_ / "dir-link");
  // A link as the final component of a removal is unlinked itself; neither its target file nor its
  // target directory is touched.
  ASSERT_TRUE(remove_host_path((tree_ / "file-link").string(), trees_));
  ASSERT_TRUE(remove_host_path((tree_ / "dir-link").string(), trees_));
  EXPECT_FALSE(fs::is_symlink(tree_ / "file-link"));
  EXPECT_FALSE(fs::is_symlink(tree_ / "dir-link"));
  EXPECT_EQ(contents(host_ / "victim"), "host secret\n");
}

TEST_F(HostFiles, AFifoInPlaceOfAFileDoesNotBlockTheHost) {
  // A FIFO stands where a command's output file would be.
  ASSERT_EQ(::mkfifo((tree_ / "out.log").c_str(), 0666), 0);
  // Refused without waiting for a writer, and without reading what one
  // might send.
  const std::string path = (tree_ / "out.log").string();
  // The read is refused by file type, and the message names the type.
  EXPECT_EQ(message_of(read_host_file(path, trees_)), "cannot read " + path + ": not a regular file (FIFO)");
  // Nobody reads: the write fails instead of waiting for a reader.
  EXPECT_EQ(errno_of(write_host_file((tree_ / "out.log").string(), "data", trees_)), ENXIO);
}

TEST_F(HostFiles, OrdinaryFilesBeneathATreeWork) {
  const std::string t = tree_.string();
  // Writing creates a new file in an existing directory of the tree.
  ASSERT_TRUE(write_host_file(t + "/sub/new", "fresh", trees_));
  EXPECT_EQ(contents(tree_ / "sub" / "new"), "fresh");
  auto data = read_host_file(t + "/sub/new", trees_);
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(*data, "fresh");
  // Renaming across directories inside one tree is allowed.
  ASSERT_TRUE(rename_host_path(t + "/sub/new", t + "/moved", trees_));
  EXPECT_EQ(contents(tree_ / "moved"), "fresh");
  ASSERT_TRUE(remove_host_path(t + "/moved", trees_));
  // remove_host_path also removes a directory once it is empty.
  ASSERT_TRUE(remove_host_path(t + "/sub", trees_));
  EXPECT_FALSE(fs::exists(tree_ / "sub"));
  EXPECT_EQ(errno_of(read_host_file(t + "/missing", trees_)), ENOENT);
  // A missing parent directory gives ENOENT, so writing does not create parents.
  EXPECT_EQ(errno_of(write_host_file(t + "/missing-dir/x", "x", trees_)), ENOENT);
}

TEST_F(HostFiles, TheHostsOwnLinksAreFollowed) {
  // Outside every tree, and the tree root itself, links are the host's.
  fs::create_symlink(host_ / "victim", host_ / "alias");
  // Links outside every tree are the host's own and are followed for both reading and writing.
  fs::create_symlink(host_, base_ / "host-dir-alias");
  fs::create_symlink(tree_, base_ / "tree-alias");
  auto via_alias = read_host_file((host_ / "alias").string(), trees_);
  ASSERT_TRUE(via_alias.has_value());
  EXPECT_EQ(*via_alias, "host secret\n");
  ASSERT_TRUE(write_host_file((base_ / "host-dir-alias" / "written").string(), "ok", trees_));
  EXPECT_EQ(contents(host_ / "written"), "ok");
  // A tree configured through a link of the host's is still a tree.
  const std::vector<fs::path> aliased_trees = {base_ / "tree-alias"};
  // The tree is configured by a path that is itself a link. It is still recognised as a tree:
  // plain files in it work, and a link planted inside it is refused.
  ASSERT_TRUE(write_host_file((base_ / "tree-alias" / "plain").string(), "rewritten", aliased_trees));
  EXPECT_EQ(contents(tree_ / "plain"), "rewritten");
  fs::create_symlink(host_ / "victim", tree_ / "file-link");
  EXPECT_EQ(errno_of(read_host_file((base_ / "tree-alias" / "file-link").string(), aliased_trees)), ELOOP);
}

TEST_F(HostFiles, ATreeReachedThroughAHostLinkIsStillProtected) {
  // The host's path leads into the tree by a link of its own; the link the
  // sandbox planted there must still not be followed.
  fs::create_symlink(tree_, host_ / "scratch");
  // Whether a link is refused depends on where the path actually resolves, not on its textual
  // prefix. A host path can enter the tree through a host link and still hit the planted dir-link.
  fs::create_symlink(host_, tree_ / "dir-link");
  EXPECT_EQ(errno_of(write_host_file((host_ / "scratch" / "dir-link" / "victim").string(), "HOST DATA", trees_)),
            ELOOP);
  // Even a final host link whose target passes through the planted link is refused.
  fs::create_symlink(tree_ / "dir-link" / "victim", host_ / "final-alias");
  EXPECT_EQ(errno_of(write_host_file((host_ / "final-alias").string(), "HOST DATA", trees_)), ELOOP);
  EXPECT_EQ(contents(host_ / "victim"), "host secret\n");
}

TEST_F(HostFiles, RelativePathsAreJudgedFromTheWorkingDirectory) {
  fs::create_symlink(host_, tree_ / "dir-link");
  const fs::path before = fs::current_path();
  // Relative paths are resolved from the working directory, which is moved into the tree for these
  // calls.
  fs::current_path(tree_);
  const auto written = write_host_file("dir-link/victim", "HOST DATA", trees_);
  const auto plain = read_host_file("plain", trees_);
  // The directory is restored before any assertion, so a failed check cannot leave the process
  // inside a tree that TearDown deletes.
  fs::current_path(before);
  EXPECT_EQ(errno_of(written), ELOOP);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, "sandbox output\n");
  EXPECT_EQ(contents(host_ / "victim"), "host secret\n");
}

TEST_F(HostFiles, ProcLinksIntoATreeAreJudgedWhereTheyLand) {
  // /proc/self/cwd is a link the kernel resolves; here it lands in the tree.
  fs::create_symlink(host_, tree_ / "dir-link");
  const fs::path before = fs::current_path();
  fs::current_path(tree_);
  // The kernel link /proc/self/cwd is followed like any host link. From where it lands in the
  // tree, the planted link is refused and the plain file reads normally.
  const auto written = write_host_file("/proc/self/cwd/dir-link/victim", "HOST DATA", trees_);
  const auto plain = read_host_file("/proc/self/cwd/plain", trees_);
  fs::current_path(before);
  EXPECT_EQ(errno_of(written), ELOOP);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, "sandbox output\n");
}

TEST_F(HostFiles, ReadFileTakesRegularFilesUpToTheLimit) {
  const std::string limit = std::to_string(kMaxHostReadFileBytes);
  const struct {
    const char* name;
    // resize_file on an empty file makes it sparse, so even the 2^36-byte case uses no real disk.
    std::uint64_t size;  // a sparse file of this size
    bool refused;
  } cases[] = {
      {"empty", 0, false},
      {"at-limit", kMaxHostReadFileBytes, false},
      {"over-limit", kMaxHostReadFileBytes + 1, true},
      {"huge", std::uint64_t{1} << 36, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = tree_ / c.name;
    put(path, "");
    fs::resize_file(path, c.size);
    auto read = read_host_file(path.string(), trees_);
    if (c.refused) {
      EXPECT_EQ(message_of(read), "cannot read " + path.string() + ": file too large (" + std::to_string(c.size) +
                                      " bytes; the limit is " + limit + " bytes)");
    } else {
      ASSERT_TRUE(read.has_value()) << read.error().to_string();
      EXPECT_EQ(read->size(), c.size);
      // The 16-byte slack allows for allocator rounding while still proving the buffer was sized
      // from the file, not reserved at the limit.
      EXPECT_LE(read->capacity(), c.size + 16) << "sized by the file, not by the limit";
    }
    fs::remove(path);
  }
  // A directory is refused with EISDIR, and a character device such as /dev/zero, which never
  // reaches end of file, is refused by its type.
  EXPECT_EQ(errno_of(read_host_file(tree_.string(), trees_)), EISDIR);
  EXPECT_EQ(message_of(read_host_file("/dev/zero", trees_)),
            "cannot read /dev/zero: not a regular file (character device)");
}

}  // namespace
}  // namespace quorrel::sdk
