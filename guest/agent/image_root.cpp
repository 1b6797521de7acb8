#include "image_root.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace quorrel::agent {
namespace {

constexpr char kImageDevice[] = "/dev/pmem0";
constexpr char kImageDir[] = "/image";
constexpr char kLayerDir[] = "/layer";
constexpr char kNewRoot[] = "/newroot";
// The writable layer may take half the RAM; /tmp and /sandbox have their
// own, smaller file systems.
constexpr char kLayerOptions[] = "mode=0755,size=50%";
constexpr char kOverlayOptions[] = "lowerdir=/image,upperdir=/layer/upper,workdir=/layer/work";

// The VMM announces the image as a legacy persistent-memory range; the
// kernel lists it in /proc/iomem at once but probes the device behind it
// asynchronously, possibly after init has started.
constexpr auto kDeviceWait = std::chrono::seconds(10);

bool has_persistent_memory_range() {
  std::ifstream iomem("/proc/iomem");
  std::stringstream text;
  text << iomem.rdbuf();
  return text.str().find("Persistent Memory") != std::string::npos;
}

bool image_device_present() {
  struct stat st {};
  return ::stat(kImageDevice, &st) == 0 && S_ISBLK(st.st_mode);
}

bool fail(std::string& problems, const std::string& what) {
  problems += what + ": " + std::strerror(errno) + "; ";
  return false;
}

bool mount_image(std::string& problems) {
  ::mkdir(kImageDir, 0755);
  if (::mount(kImageDevice, kImageDir, "erofs", MS_RDONLY, "dax=always") == 0) return true;
  if (::mount(kImageDevice, kImageDir, "erofs", MS_RDONLY, nullptr) == 0) return true;
  return fail(problems, std::string("mount ") + kImageDevice);
}

}  // namespace

bool enter_image_root(std::string& problems) {
  if (!has_persistent_memory_range()) return false;
  const auto deadline = std::chrono::steady_clock::now() + kDeviceWait;
  while (!image_device_present()) {
    if (std::chrono::steady_clock::now() > deadline) {
      problems += std::string("no ") + kImageDevice + " for the persistent-memory range; ";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!mount_image(problems)) return false;

  ::mkdir(kLayerDir, 0755);
  if (::mount("tmpfs", kLayerDir, "tmpfs", MS_NOSUID | MS_NODEV, kLayerOptions) != 0) {
    return fail(problems, "mount /layer");
  }
  ::mkdir("/layer/upper", 0755);
  ::mkdir("/layer/work", 0755);
  ::mkdir(kNewRoot, 0755);
  if (::mount("overlay", kNewRoot, "overlay", 0, kOverlayOptions) != 0) return fail(problems, "mount overlay root");

  for (const char* dir : std::array{"/dev", "/proc", "/sys"}) {
    const std::string target = std::string(kNewRoot) + dir;
    ::mkdir(target.c_str(), 0755);
    if (::mount(dir, target.c_str(), nullptr, MS_MOVE, nullptr) != 0) return fail(problems, "move " + std::string(dir));
  }
  // The initramfs is the kernel's rootfs, which cannot be unmounted or
  // pivoted away: the new root is moved over it and entered.
  if (::chdir(kNewRoot) != 0) return fail(problems, "chdir /newroot");
  if (::mount(".", "/", nullptr, MS_MOVE, nullptr) != 0) return fail(problems, "move root");
  if (::chroot(".") != 0) return fail(problems, "chroot");
  if (::chdir("/") != 0) return fail(problems, "chdir /");
  return true;
}

}  // namespace quorrel::agent
