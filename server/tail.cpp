#include "server/tail.h"

namespace plovex {

namespace {

// Decodes UTF-8, replacing each maximal invalid subsequence (a stray byte, or the start of a
// sequence cut short) with U+FFFD, as the Unicode standard recommends. Never fails.
std::string decodeLossy(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t lead = bytes[i];
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    std::size_t length = 0;
    std::uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;   // no overlong forms
      if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;   // no overlong forms
      if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    }
    if (length == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t taken = 1;
    bool complete = true;
    for (; taken < length; ++taken) {
      if (i + taken >= n) {
        complete = false;
        break;
      }
      const std::uint8_t b = bytes[i + taken];
      const std::uint8_t lo = taken == 1 ? low : 0x80;
      const std::uint8_t hi = taken == 1 ? high : 0xBF;
      if (b < lo || b > hi) {
        complete = false;
        break;
      }
    }
    if (complete) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), length);
    } else {
      out += kReplacement;
    }
    i += taken;
  }
  return out;
}

}  // namespace

std::shared_ptr<Tail> Tail::create() {
  return std::shared_ptr<Tail>(new Tail());
}

void Tail::attach(Process& task) {
  auto pipe = Pipe::create();
  task.setStandardOutput(pipe);
  task.setStandardError(pipe);
  std::weak_ptr<Tail> weak = weak_from_this();
  // The pipe removes the handler itself after the empty chunk of end of file.
  pipe->setReadabilityHandler([weak](std::span<const std::uint8_t> chunk) {
    if (chunk.empty()) return;
    if (auto tail = weak.lock()) tail->append(chunk);
  });
}

void Tail::append(std::span<const std::uint8_t> bytes) {
  std::lock_guard guard(lock_);
  data_.insert(data_.end(), bytes.begin(), bytes.end());
  if (data_.size() > kLimit) {
    data_ = std::vector<std::uint8_t>(data_.end() - kLimit, data_.end());
  }
}

void Tail::append(std::string_view text) {
  append(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                       text.size()));
}

std::string Tail::text() const {
  std::lock_guard guard(lock_);
  return decodeLossy(data_);
}

void Tail::clear() {
  std::lock_guard guard(lock_);
  data_.clear();
}

}  // namespace plovex
