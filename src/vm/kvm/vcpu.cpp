/*
 * Moves and releases a vCPU's kvm_run mapping; a moved-from vCPU holds null and never unmaps.
 */
#include "vm/kvm/vcpu.h"

#include <sys/mman.h>

namespace quorrel::vm {

Vcpu::Vcpu(Vcpu&& o) noexcept
    : fd_(std::move(o.fd_)), run_(std::exchange(o.run_, nullptr)), run_size_(std::exchange(o.run_size_, 0)) {}

Vcpu::~Vcpu() {
  if (run_ != nullptr) ::munmap(run_, run_size_);
}

}  // namespace quorrel::vm
