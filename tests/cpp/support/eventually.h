#pragma once

#include <chrono>
#include <thread>

namespace quorrel::test_support {

// Polls `pred` every millisecond until it holds (true) or `limit` has passed
// (false): for states another thread reaches at its own pace.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace quorrel::test_support
