#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/process.h"

namespace plovex {

// The server's latest output, stdout and stderr interleaved in arrival order, cut at the
// front to the last 16384 bytes.
class Tail : public std::enable_shared_from_this<Tail> {
 public:
  static constexpr std::size_t kLimit = 16384;

  static std::shared_ptr<Tail> create();

  // Gives the not yet launched task one new pipe as stdout and stderr, and feeds append from
  // it. The handler holds the Tail weakly: bytes that arrive after it is gone are dropped.
  void attach(Process& task);
  void append(std::span<const std::uint8_t> bytes);
  void append(std::string_view text);
  // The buffer decoded as UTF-8, invalid or cut sequences shown as U+FFFD.
  std::string text() const;
  void clear();

 private:
  Tail() = default;
  std::vector<std::uint8_t> data_;
  mutable std::mutex lock_;
};

}  // namespace plovex
