/*
 * Carries SQLite values through JSON and back without changing their storage class or rounding
 * them. Plain JSON is used where it is exact; the rest travels in one-member objects named int,
 * real or base64, which exactToJson writes and exactFromJson reads, so a change to one needs the
 * same change in the other. Request text goes through parseJsonText, then exactFromJson, then
 * bindExact into a statement. In the other direction, seenToken and appendRowKey build on
 * exactToJson to say which value a client saw and which row it came from.
 */
#include "companion/exact_value.h"

#include <glib.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <memory>

#include "companion/api_error.h"
#include "companion/cells.h"

namespace plovex {

namespace {

using nlohmann::json;

// A JavaScript number holds every integer exactly up to this size; 9007199254740993 would already
// be rounded to 9007199254740992.
constexpr std::int64_t kMaxSafeInteger = 9007199254740991;  // 2^53 - 1

std::string base64(const void* data, size_t size) {
  std::unique_ptr<gchar, decltype(&g_free)> text(
      g_base64_encode(static_cast<const guchar*>(data), size), &g_free);
  return text.get();
}

std::string unbase64(const std::string& text, const std::string& what) {
  // GLib's decoder skips characters outside the alphabet without reporting them, so they have to
  // be caught before it runs.
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '/' || c == '=';
    if (!ok) throw ApiError(400, what + ": invalid base64");
  }
  gsize size = 0;
  std::unique_ptr<guchar, decltype(&g_free)> bytes(g_base64_decode(text.c_str(), &size), &g_free);
  return std::string(reinterpret_cast<const char*>(bytes.get()), size);
}

// The JSON library's own document builder, with integers beyond 64 bits stopped.
class CheckedJsonBuilder {
 public:
  // With false the builder records a parse error instead of throwing, and errored() reports it
  // afterwards. It fills result by reference, so result must outlive the builder.
  explicit CheckedJsonBuilder(json& result) : dom_(result, false) {}
  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) {
    // Integers from 2^63 up to 2^64 - 1 arrive here as unsigned, since the library can hold them
    // although SQLite cannot. Larger ones reach number_float as bare digits. Returning false stops
    // the parse.
    if (v > static_cast<json::number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      return tooLarge(std::to_string(v));
    }
    return dom_.number_unsigned(v);
  }
  bool number_float(json::number_float_t v, const std::string& text) {
    // Digits alone that did not fit an integer: the library would keep them as a rounded double.
    if (text.find_first_of(".eE") == std::string::npos) return tooLarge(text);
    return dom_.number_float(v, text);
  }
  bool string(std::string& v) { return dom_.string(v); }
  bool binary(json::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return dom_.start_object(n); }
  bool key(std::string& v) { return dom_.key(v); }
  bool end_object() { return dom_.end_object(); }
  bool start_array(std::size_t n) { return dom_.start_array(n); }
  bool end_array() { return dom_.end_array(); }
  template <class Exception>
  bool parse_error(std::size_t at, const std::string& token, const Exception& e) {
    return dom_.parse_error(at, token, e);
  }
  const std::string& tooLarge() const { return tooLarge_; }
  bool errored() const { return dom_.is_errored(); }

 private:
  bool tooLarge(const std::string& text) {
    tooLarge_ = text;
    return false;
  }
  nlohmann::detail::json_sax_dom_parser<json> dom_;
  std::string tooLarge_;
};

}  // namespace

json parseJsonText(std::string_view text) {
  json result;
  CheckedJsonBuilder builder(result);
  const bool ok = json::sax_parse(text, &builder);
  // Tested before ok, because a number that is too large also makes sax_parse return false and
  // would otherwise pass for malformed JSON.
  if (!builder.tooLarge().empty()) {
    throw ApiError(400, "the number " + builder.tooLarge() +
                            " is an integer beyond 64 bits, which SQLite cannot hold; send it as a string to "
                            "keep it as text, or with a decimal point for a REAL");
  }
  if (!ok || builder.errored()) return json(json::value_t::discarded);
  return result;
}

ExactValue exactFromJson(const json& j, const std::string& what) {
  ExactValue v;
  if (j.is_null()) return v;
  if (j.is_number_integer()) {
    // is_number_integer is true for unsigned numbers as well. Without this test
    // 9223372036854775808 would turn into a negative number in the int64 conversion below.
    // parseJsonText already stops such numbers, but a json value built another way can still hold
    // one.
    if (j.is_number_unsigned() && j.get<std::uint64_t>() >
                                      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw ApiError(400, what + ": integer out of range");
    }
    v.type = SQLITE_INTEGER;
    v.integer = j.get<std::int64_t>();
    return v;
  }
  if (j.is_number_float()) {
    v.type = SQLITE_FLOAT;
    v.real = j.get<double>();
    return v;
  }
  if (j.is_string()) {
    v.type = SQLITE_TEXT;
    v.bytes = j.get<std::string>();
    return v;
  }
  if (j.is_object() && j.size() == 1) {
    const auto it = j.begin();
    const std::string key = it.key();
    const json& inner = it.value();
    if (key == "int" && inner.is_string()) {
      const std::string text = inner;
      auto r = std::from_chars(text.data(), text.data() + text.size(), v.integer);
      // from_chars stops at the first character it cannot use, so "12x" leaves the pointer short
      // of the end and is refused; a number beyond 64 bits sets ec.
      if (r.ec != std::errc() || r.ptr != text.data() + text.size() || text.empty()) {
        throw ApiError(400, what + ": not an integer: " + text);
      }
      v.type = SQLITE_INTEGER;
      return v;
    }
    // JSON has no infinities, so they have these two spellings. They must be matched before the
    // branch below, whose isfinite test turns away other forms such as "inf" and "nan".
    if (key == "real" && (inner == "Infinity" || inner == "-Infinity")) {
      v.type = SQLITE_FLOAT;
      v.real = inner == "Infinity" ? HUGE_VAL : -HUGE_VAL;
      return v;
    }
    if (key == "real" && inner.is_string()) {
      const std::string text = inner;
      auto r = std::from_chars(text.data(), text.data() + text.size(), v.real);
      if (r.ec != std::errc() || r.ptr != text.data() + text.size() || !std::isfinite(v.real)) {
        throw ApiError(400, what + ": not a real number: " + text);
      }
      v.type = SQLITE_FLOAT;
      return v;
    }
    if (key == "base64" && inner.is_string()) {
      v.type = SQLITE_BLOB;
      v.bytes = unbase64(inner.get<std::string>(), what);
      return v;
    }
  }
  throw ApiError(400, what + ": expected null, a number, a string, {\"int\"}, {\"real\"} or {\"base64\"}");
}

json exactToJson(sqlite3_value* value) {
  switch (sqlite3_value_type(value)) {
    case SQLITE_NULL:
      return nullptr;
    case SQLITE_INTEGER: {
      const std::int64_t i = sqlite3_value_int64(value);
      // Past the safe range the digits go as a string: 9007199254740992 becomes
      // {"int":"9007199254740992"}.
      if (i >= -kMaxSafeInteger && i <= kMaxSafeInteger) return i;
      return json{{"int", std::to_string(i)}};
    }
    case SQLITE_FLOAT: {
      const double r = sqlite3_value_double(value);
      // Infinity equals its own trunc, so it has to be picked out before the whole-number test.
      if (std::isinf(r)) return json{{"real", r > 0 ? "Infinity" : "-Infinity"}};
      // A whole number reads as an integer in JavaScript, which would send it back as one.
      if (r == std::trunc(r)) return json{{"real", formatReal(r)}};
      return r;
    }
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(value));
      return std::string(p ? p : "", static_cast<size_t>(sqlite3_value_bytes(value)));
    }
    default:
      return json{{"base64", base64(sqlite3_value_blob(value),
                                    static_cast<size_t>(sqlite3_value_bytes(value)))}};
  }
}

void bindExact(Stmt& stmt, int index, const ExactValue& v) {
  switch (v.type) {
    case SQLITE_NULL:
      stmt.bindNull(index);
      break;
    case SQLITE_INTEGER:
      stmt.bind(index, v.integer);
      break;
    case SQLITE_FLOAT:
      stmt.bind(index, v.real);
      break;
    case SQLITE_TEXT:
      stmt.bind(index, std::string_view(v.bytes));
      break;
    default:
      stmt.bindBlob(index, v.bytes);
      break;
  }
}

// FNV-1a over the storage class and the bytes: enough to notice another program's change.
ValueDigest::ValueDigest(int type) {
  // Hashing the storage class first gives the text 'ab' and the BLOB x'6162' different digests
  // although their bytes are the same.
  const auto storageClass = static_cast<unsigned char>(type);
  add(&storageClass, 1);
}

// The state moves on byte by byte, so a value added in several parts ends with the same digest as
// one added whole, provided the order is kept.
void ValueDigest::add(const void* bytes, size_t size) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  for (size_t i = 0; i < size; ++i) {
    h_ ^= p[i];
    h_ *= 1099511628211ull;
  }
}

std::string ValueDigest::hex() const {
  // Sixteen hex digits, padded with zeros, and the terminator.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h_));
  return buf;
}

std::string digestOf(sqlite3_value* value) {
  // The type is read first because sqlite3_value_text may convert a number in place and change the
  // type reported. NULL yields no data, so its digest covers the storage class alone.
  const int type = sqlite3_value_type(value);
  ValueDigest digest(type);
  const void* data = type == SQLITE_BLOB ? sqlite3_value_blob(value)
                                         : static_cast<const void*>(sqlite3_value_text(value));
  if (data) digest.add(data, static_cast<size_t>(sqlite3_value_bytes(value)));
  return digest.hex();
}

json seenToken(sqlite3_value* value) {
  const int type = sqlite3_value_type(value);
  const bool longValue = (type == SQLITE_TEXT || type == SQLITE_BLOB) &&
                         sqlite3_value_bytes(value) > kMaxExactSeenBytes;
  // Text that is not UTF-8 would not survive JSON unchanged.
  const bool badText =
      type == SQLITE_TEXT && !g_utf8_validate_len(reinterpret_cast<const char*>(sqlite3_value_text(value)),
                                                  static_cast<gsize>(sqlite3_value_bytes(value)), nullptr);
  if (longValue || badText) {
    return json{{"digest", digestOf(value)}};
  }
  return exactToJson(value);
}

// Appends the key columns, in statement order, as one compact JSON array: columns holding 'a' and
// 7 give ["a",7], and a single column still gives an array. The replace handler matters because
// dump throws on invalid UTF-8 by default.
void appendRowKey(std::string& out, sqlite3_stmt* stmt, int from, int count) {
  json key = json::array();
  for (int c = from; c < from + count; ++c) key.push_back(exactToJson(sqlite3_column_value(stmt, c)));
  out += key.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace plovex
