#pragma once

#include <optional>
#include <thread>
#include <utility>

namespace quorrel::core {

// The receiving end of a channel that a thread of its own feeds. Going away
// closes the channel first, so the feeder gives up if it waits on a full
// channel, and then joins it: nothing outlives the stream. `Receiver` is a
// channel end with close() and receive().
template <class Receiver>
class FedReceiver {
 public:
  explicit FedReceiver(Receiver events, std::thread feeder = {})
      : events_(std::move(events)), feeder_(std::move(feeder)) {}
  FedReceiver(FedReceiver&&) noexcept = default;
  FedReceiver& operator=(FedReceiver&& other) noexcept {
    if (this != &other) {
      finish();
      events_ = std::move(other.events_);
      feeder_ = std::move(other.feeder_);
    }
    return *this;
  }
  ~FedReceiver() { finish(); }

  // Blocks until an item arrives; nullopt once the feeder is done and
  // nothing is left.
  auto receive() { return events_.receive(); }

  const Receiver& events() const { return events_; }

 private:
  void finish() {
    events_.close();
    if (feeder_.joinable()) feeder_.join();
  }

  Receiver events_;
  std::thread feeder_;
};

}  // namespace quorrel::core
