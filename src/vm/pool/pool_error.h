#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vm/vm/microvm_error.h"

namespace quorrel::vm {

// Why the warm pool could not be created, filled or leased from.
class PoolError {
 public:
  enum class Kind : std::uint8_t { Poisoned, InvalidConfig, Microvm };

  // "warm pool internal state lock poisoned": the pool is broken.
  static PoolError poisoned() { return PoolError(Kind::Poisoned); }
  // "invalid warm pool config: min_size={}, max_size={}".
  static PoolError invalid_config(std::uint64_t min_size, std::uint64_t max_size);
  // A VM could not be created or booted.
  static PoolError microvm(MicrovmError error);

  Kind kind() const { return kind_; }
  const MicrovmError* microvm_error() const { return microvm_ ? &*microvm_ : nullptr; }
  std::string to_string() const;

  friend bool operator==(const PoolError&, const PoolError&) = default;

 private:
  explicit PoolError(Kind k) : kind_(k) {}

  Kind kind_;
  std::uint64_t min_size_ = 0;
  std::uint64_t max_size_ = 0;
  std::optional<MicrovmError> microvm_;
};

}  // namespace quorrel::vm
