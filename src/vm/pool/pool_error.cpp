/*
 * Builds pool errors of one kind each and renders them as text; the sizes are set only for
 * InvalidConfig and the wrapped error only for Microvm, so to_string reads just what its kind set.
 */
#include "vm/pool/pool_error.h"

namespace quorrel::vm {

PoolError PoolError::invalid_config(std::uint64_t min_size, std::uint64_t max_size) {
  PoolError e(Kind::InvalidConfig);
  e.min_size_ = min_size;
  e.max_size_ = max_size;
  return e;
}

PoolError PoolError::microvm(MicrovmError error) {
  PoolError e(Kind::Microvm);
  e.microvm_ = std::move(error);
  return e;
}

std::string PoolError::to_string() const {
  switch (kind_) {
    case Kind::Poisoned: return "warm pool internal state lock poisoned";
    case Kind::InvalidConfig:
      return "invalid warm pool config: min_size=" + std::to_string(min_size_) + ", max_size=" + std::to_string(max_size_);
    case Kind::Microvm: return microvm_->to_string();
  }
  // Reached only for a kind value outside the enumerators, which gives an empty message.
  return {};
}

}  // namespace quorrel::vm
