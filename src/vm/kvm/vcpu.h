#pragma once

#include <cstddef>
#include <utility>

#include "core/unique_fd.h"

struct kvm_run;

namespace quorrel::vm {

// One vCPU: its descriptor and its mapped kvm_run area, unmapped when the
// vCPU goes (before its descriptor is closed).
class Vcpu {
 public:
  Vcpu(core::UniqueFd fd, kvm_run* run, std::size_t run_size) : fd_(std::move(fd)), run_(run), run_size_(run_size) {}
  Vcpu(Vcpu&& o) noexcept;
  Vcpu& operator=(Vcpu&&) = delete;
  ~Vcpu();

  int fd() const { return fd_.get(); }
  kvm_run* run() const { return run_; }

 private:
  core::UniqueFd fd_;
  kvm_run* run_ = nullptr;
  std::size_t run_size_ = 0;
};

}  // namespace quorrel::vm
