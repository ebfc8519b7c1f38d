// The single-quoted request body parser: any input either parses or fails cleanly, and what
// parses writes back to text that parses to the same fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "companion/ason.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const plovex::AsonParse parsed = plovex::parseAson(text);
  if (!parsed.error.empty()) {
    if (!parsed.fields.empty()) std::abort();  // a failed parse hands back nothing
    return 0;
  }
  const std::vector<std::pair<std::string, std::string>> fields(parsed.fields.begin(),
                                                                parsed.fields.end());
  const plovex::AsonParse again = plovex::parseAson(plovex::writeAson(fields));
  if (!again.error.empty() || again.fields != parsed.fields) std::abort();
  return 0;
}
