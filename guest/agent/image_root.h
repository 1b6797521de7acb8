#pragma once

#include <string>

namespace quorrel::agent {

// When the VM maps a root file system image (the kernel's legacy
// persistent-memory driver shows it as /dev/pmem0), makes that image the
// root: the read-only erofs image below, a tmpfs layer above for every
// write, joined by overlayfs; /dev, /proc and /sys move along. DAX is asked
// for, so file pages are read straight from the image without a copy in the
// guest's page cache; a kernel without it mounts the image plainly.
// Without the device (an image that carries everything in its initramfs)
// the root stays as it is. Returns whether the root changed; problems are
// appended to `problems` and leave the initramfs as the root.
bool enter_image_root(std::string& problems);

}  // namespace quorrel::agent
