// Creation and release of a microVM's KVM resources.
#include "vm/kvm/kvm_vm.h"

#include <fcntl.h>
#include <linux/kvm.h>
#include <sys/ioctl.h>
#include <sys/mman.h>

#include <cerrno>

namespace quorrel::vm {

namespace {

// The identity-map page at 0xFFFBC000 ends where the TSS area at 0xFFFBD000 begins, both just
// below 4 GiB.
constexpr std::uint64_t kIdentityMapAddress = 0xFFFBC000;
constexpr std::uint64_t kTssAddress = 0xFFFBD000;

// Reads errno when called, so callers invoke it right after the failing system call.
std::unexpected<MicrovmError> os_error() { return std::unexpected(MicrovmError::backend_errno(errno)); }

}  // namespace

std::expected<KvmVm, MicrovmError> KvmVm::create(const std::filesystem::path& device, bool in_kernel_irqchip,
                                                 const MicrovmConfig& config, bool restore_mode,
                                                 const GuestMemorySource& memory_source) {
  // Everything opened below is owned by `vm` and released with it on failure.
  KvmVm vm;
  vm.in_kernel_irqchip_ = in_kernel_irqchip;

  vm.kvm_fd_.reset(::open(device.c_str(), O_RDWR | O_CLOEXEC));
  if (!vm.kvm_fd_) return os_error();
  vm.vm_fd_.reset(::ioctl(vm.kvm_fd_.get(), KVM_CREATE_VM, 0));
  if (!vm.vm_fd_) return os_error();
  const int run_size = ::ioctl(vm.kvm_fd_.get(), KVM_GET_VCPU_MMAP_SIZE, 0);
  // Covers both an ioctl error (-1) and a zero size; the value sizes every vCPU's kvm_run mapping
  // below.
  if (run_size < 1) return os_error();
  vm.run_mmap_size_ = static_cast<std::size_t>(run_size);

  // memory_mb is widened before multiplying: 256 gives 268435456 bytes, and 4096 would not fit in
  // 32 bits.
  auto memory = GuestMemory::create(std::uint64_t{config.memory_mb} * 1048576, memory_source);
  if (!memory) return std::unexpected(MicrovmError::backend(memory.error()));
  vm.memory_ = std::move(*memory);
  // A copy-on-write view takes its pages from the file; huge pages would
  // copy 2 MiB at the guest's first write to each.
  if (memory_source.kind != GuestMemorySource::Kind::PrivateFile) vm.memory_.advise_huge_pages();
  // The memory goes in first: registering a slot costs several times more
  // once the VM has KVM's own internal slots (TSS, identity map, APIC page)
  // and vCPUs.
  if (auto ok = vm.register_guest_memory(); !ok) return std::unexpected(ok.error());
  // The image is mapped only when a path is configured, and its slot is added after the RAM slot.
  if (!config.image_path.empty()) {
    auto image = GuestImage::map(config.image_path, vm.memory_.size());
    if (!image) return std::unexpected(MicrovmError::backend(image.error()));
    vm.image_ = std::move(*image);
    if (auto ok = vm.register_guest_image(); !ok) return std::unexpected(ok.error());
  }

  if (in_kernel_irqchip) {
    if (::ioctl(vm.vm_fd_.get(), KVM_CREATE_IRQCHIP, 0) < 0) return os_error();
    kvm_pit_config pit{};
    pit.flags = KVM_PIT_SPEAKER_DUMMY;
    if (::ioctl(vm.vm_fd_.get(), KVM_CREATE_PIT2, &pit) < 0) return os_error();
  }
  std::uint64_t identity_map = kIdentityMapAddress;
  // The identity-map address is passed by pointer and the TSS address by value, as the two ioctls
  // take them.
  if (::ioctl(vm.vm_fd_.get(), KVM_SET_IDENTITY_MAP_ADDR, &identity_map) < 0) return os_error();
  if (::ioctl(vm.vm_fd_.get(), KVM_SET_TSS_ADDR, static_cast<unsigned long>(kTssAddress)) < 0) return os_error();


  // In restore mode kernel_ and initrd_ stay empty; otherwise the initrd is validated before
  // either asset is stored.
  if (!restore_mode) {
    auto kernel = ASSET_CACHE().get_kernel(config.kernel_path);
    if (!kernel) return std::unexpected(kernel.error());
    auto initrd = ASSET_CACHE().get_rootfs(config.rootfs_path);
    if (!initrd) return std::unexpected(initrd.error());
    if (auto ok = validate_initrd_image(**initrd); !ok) return std::unexpected(ok.error());
    vm.kernel_ = std::move(*kernel);
    vm.initrd_ = std::move(*initrd);
  }

  vm.vcpus_.reserve(config.vcpu_count);
  // vCPU ids run from 0 to vcpu_count - 1. Each kvm_run area is a shared mapping of the vCPU
  // descriptor, sized by KVM_GET_VCPU_MMAP_SIZE; if mmap fails, UniqueFd still owns fd and closes
  // it on return.
  for (unsigned id = 0; id < config.vcpu_count; ++id) {
    core::UniqueFd fd(::ioctl(vm.vm_fd_.get(), KVM_CREATE_VCPU, static_cast<unsigned long>(id)));
    if (!fd) return os_error();
    void* run = ::mmap(nullptr, vm.run_mmap_size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (run == MAP_FAILED) return os_error();
    vm.vcpus_.emplace_back(std::move(fd), static_cast<kvm_run*>(run), vm.run_mmap_size_);
  }

  return vm;
}

// Slot 0 maps all guest RAM at guest-physical 0, so guest address N is host_address() + N.
std::expected<void, MicrovmError> KvmVm::register_guest_memory() {
  if (memory_.host_address() == nullptr) return std::unexpected(MicrovmError::backend("no guest memory region contains address 0x0"));
  kvm_userspace_memory_region region{};
  region.slot = 0;
  region.flags = 0;
  region.guest_phys_addr = 0;
  region.memory_size = memory_.size();
  region.userspace_addr = reinterpret_cast<std::uint64_t>(memory_.host_address());
  if (::ioctl(vm_fd_.get(), KVM_SET_USER_MEMORY_REGION, &region) < 0) return os_error();
  return {};
}

std::expected<void, MicrovmError> KvmVm::register_guest_image() {
  // KVM_CHECK_EXTENSION returns 0 when the capability is missing and a negative value on error;
  // both are refused.
  if (::ioctl(vm_fd_.get(), KVM_CHECK_EXTENSION, KVM_CAP_READONLY_MEM) <= 0) {
    return std::unexpected(MicrovmError::backend("KVM offers no read-only memory slots (KVM_CAP_READONLY_MEM), needed for the guest image: " +
                                                 image_.path().string()));
  }
  kvm_userspace_memory_region region{};
  region.slot = kGuestImageSlot;
  // KVM_MEM_READONLY lets the guest read the image but turns its writes into MMIO exits to user
  // space.
  region.flags = KVM_MEM_READONLY;
  region.guest_phys_addr = image_.guest_base();
  region.memory_size = image_.range_size();
  region.userspace_addr = reinterpret_cast<std::uint64_t>(image_.host_address());
  if (::ioctl(vm_fd_.get(), KVM_SET_USER_MEMORY_REGION, &region) < 0) return os_error();
  return {};
}

// Teardown goes from the vCPUs to the VM descriptor to the KVM descriptor, and the guest memory
// and image are unmapped only after the VM that registered them is closed.
void KvmVm::release() {
  vcpus_.clear();  // unmaps the kvm_run areas and closes the vCPU descriptors
  vm_fd_.reset();
  kvm_fd_.reset();
  memory_ = GuestMemory();
  image_ = GuestImage();
  kernel_.reset();
  initrd_.reset();
}

}  // namespace quorrel::vm
