#include <kesto/ipc/Envelope.hpp>

#include "detail/PlainText.hpp"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

// Reading the head of a large envelope must not cost a document of the whole text (a 64 MiB
// body would cost several times its size), yet text that is not well-formed JSON must still
// be refused exactly as the full reader refuses it. So the text is validated in one pass
// without keeping anything, and only the spans of the three top-level values are decoded.

namespace kesto::ipc {
namespace {

class HeadScanner {
public:
  explicit HeadScanner(std::string_view text)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), end_(p_ + text.size()) {}

  struct Member {
    bool seen = false;
    std::string_view value;
  };
  Member v, id, type;

  // Validates the whole text; throws DecodeError("", ...) when it is not a JSON object.
  void scan() {
    if (end_ - p_ >= 3 && p_[0] == 0xEF && p_[1] == 0xBB && p_[2] == 0xBF) p_ += 3; // as the full reader does
    skipWhitespace();
    if (p_ == end_ || *p_ != '{') {
      if (p_ != end_ && startsValue(*p_)) {
        value(); // well-formed or not, it is no object; report which
        throw DecodeError("", "expected an object at the top level");
      }
      malformed();
    }
    value();
    skipWhitespace();
    if (p_ != end_) malformed();
  }

private:
  static bool startsValue(unsigned char c) {
    return c == '{' || c == '[' || c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n';
  }

  [[noreturn]] static void malformed() { throw DecodeError("", "not well-formed JSON"); }

  void skipWhitespace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r'))
      ++p_;
  }

  void expect(unsigned char c) {
    if (p_ == end_ || *p_ != c) malformed();
    ++p_;
  }

  // One value, containers included, iteratively: nesting depth costs one byte per level.
  void value() {
    std::string stack; // '{' or '[': envelopes nest a few levels, within the string's own room
    Member* capture = nullptr;
    const unsigned char* captureStart = nullptr;
    for (;;) {
      skipWhitespace();
      if (p_ == end_) malformed();
      // Start of a value.
      if (stack.size() == 1 && capture != nullptr && captureStart == nullptr) captureStart = p_;
      switch (*p_) {
      case '{':
        ++p_;
        stack.push_back('{');
        skipWhitespace();
        if (p_ != end_ && *p_ == '}') {
          ++p_;
          stack.pop_back();
          break;
        }
        nextKey(stack.size(), capture, captureStart);
        continue;
      case '[':
        ++p_;
        stack.push_back('[');
        skipWhitespace();
        if (p_ != end_ && *p_ == ']') {
          ++p_;
          stack.pop_back();
          break;
        }
        continue;
      case '"':
        string();
        break;
      case 't':
        literal("true");
        break;
      case 'f':
        literal("false");
        break;
      case 'n':
        literal("null");
        break;
      default:
        number();
        break;
      }
      // After a value: close containers or move to the next element.
      for (;;) {
        if (stack.size() == 1 && capture != nullptr) {
          capture->seen = true;
          capture->value = std::string_view(reinterpret_cast<const char*>(captureStart),
                                            static_cast<std::size_t>(p_ - captureStart));
          capture = nullptr;
        }
        if (stack.empty()) return;
        skipWhitespace();
        if (p_ == end_) malformed();
        const unsigned char c = *p_++;
        if (c == ',') {
          if (stack.back() == '{') {
            skipWhitespace();
            nextKey(stack.size(), capture, captureStart);
          }
          break;
        }
        if (c != (stack.back() == '{' ? '}' : ']')) malformed();
        stack.pop_back();
      }
    }
  }

  void nextKey(std::size_t depth, Member*& capture, const unsigned char*& captureStart) {
    Member* target = key(depth == 1);
    if (depth == 1) {
      capture = target;
      captureStart = nullptr;
    }
  }

  // A member's key and its colon. Returns where to keep the value of a top-level key of the head.
  Member* key(bool topLevel) {
    if (p_ == end_ || *p_ != '"') malformed();
    const unsigned char* start = p_;
    const bool escaped = string();
    const std::string_view quoted(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p_ - start));
    skipWhitespace();
    expect(':');
    if (!topLevel) return nullptr;
    std::string decoded;
    std::string_view name = quoted.substr(1, quoted.size() - 2);
    if (escaped) {
      // Rare: decode the key with the full reader ("\u0069d" is "id").
      decoded = nlohmann::json::parse(quoted).get<std::string>();
      name = decoded;
    }
    if (name == "v") return &v;
    if (name == "id") return &id;
    if (name == "type") return &type;
    return nullptr;
  }

  void literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::string_view(reinterpret_cast<const char*>(p_), word.size()) != word)
      malformed();
    p_ += word.size();
  }

  bool digit() const { return p_ != end_ && *p_ >= '0' && *p_ <= '9'; }

  void number() {
    const unsigned char* start = p_;
    bool exponent = false;
    if (p_ != end_ && *p_ == '-') ++p_;
    if (!digit()) malformed();
    if (*p_ == '0') {
      ++p_;
    } else {
      while (digit())
        ++p_;
    }
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (!digit()) malformed();
      while (digit())
        ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      exponent = true;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digit()) malformed();
      while (digit())
        ++p_;
    }
    // The full reader refuses a number beyond the range of a double, so this one does too.
    // Only an exponent or a very long run of digits can get there.
    const auto length = static_cast<std::size_t>(p_ - start);
    if (exponent || length > 300) {
      std::string token(reinterpret_cast<const char*>(start), length);
      // strtod reads the locale's decimal point, as the full reader arranges too.
      if (const auto dot = token.find('.'); dot != std::string::npos) token[dot] = *std::localeconv()->decimal_point;
      if (!std::isfinite(std::strtod(token.c_str(), nullptr))) malformed();
    }
  }

  unsigned hex4() {
    if (end_ - p_ < 4) malformed();
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
      const unsigned char c = *p_++;
      value <<= 4;
      if (c >= '0' && c <= '9')
        value |= c - '0';
      else if (c >= 'a' && c <= 'f')
        value |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        value |= c - 'A' + 10;
      else
        malformed();
    }
    return value;
  }

  // A string from its opening quote past its closing one: escapes, surrogate pairs and UTF-8
  // checked as the full reader checks them. Returns whether it held an escape.
  bool string() {
    ++p_;
    bool escaped = false;
    for (;;) {
      // Over a plain run at once, to the next byte that needs a look.
      p_ = detail::skipPlain(p_, end_);
      if (p_ == end_) malformed();
      const unsigned char c = *p_++;
      if (c == '"') return escaped;
      if (c < 0x20) malformed();
      if (c == '\\') {
        escaped = true;
        if (p_ == end_) malformed();
        switch (*p_++) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          break;
        case 'u': {
          const unsigned unit = hex4();
          if (unit >= 0xDC00 && unit <= 0xDFFF) malformed();
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') malformed();
            p_ += 2;
            const unsigned low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) malformed();
          }
          break;
        }
        default:
          malformed();
        }
        continue;
      }
      if (c < 0x80) continue;
      const std::size_t length = detail::utf8SequenceLength(p_ - 1, end_);
      if (length == 0) malformed();
      p_ += length - 1;
    }
  }

  const unsigned char* p_;
  const unsigned char* end_;
};

constexpr bool isNumber(char first) noexcept { return first == '-' || (first >= '0' && first <= '9'); }

/// Whether `text`, a number the scan found well-formed, is a plain integer small enough for
/// any 64-bit integer: an optional minus and at most 18 digits.
bool isSmallInteger(std::string_view text) noexcept {
  const std::size_t digits = text.size() - (text.front() == '-' ? 1 : 0);
  return digits <= 18 && text.find_first_of(".eE") == std::string_view::npos;
}

template <class Integer> Integer integerOf(std::string_view text) noexcept {
  Integer value = 0;
  (void)std::from_chars(text.data(), text.data() + text.size(), value); // checked by the scan
  return value;
}

/// A value the scanner found, as the shared coder reads it. A container stands in empty: the
/// rules look only at its kind, and a large one is never built. The common values (a string
/// without escapes, a small integer) are made as the full reader makes them, without a parser
/// of their own; any other goes through the full reader.
nlohmann::json valueOf(std::string_view text) {
  switch (text.front()) {
  case '{':
    return nlohmann::json::object();
  case '[':
    return nlohmann::json::array();
  case '"':
    // The scan has checked the text between the quotes (UTF-8, no control character).
    if (text.find('\\') == std::string_view::npos) return std::string(text.substr(1, text.size() - 2));
    break;
  case '-':
    if (isSmallInteger(text)) return integerOf<std::int64_t>(text);
    break;
  default:
    // As the full reader, a number that is not negative is kept unsigned.
    if (text.front() >= '0' && text.front() <= '9' && isSmallInteger(text)) return integerOf<std::uint64_t>(text);
    break;
  }
  return nlohmann::json::parse(text);
}

/// A string value without escapes, which the scan has checked, as its characters.
std::optional<std::string_view> plainString(const HeadScanner::Member& member) noexcept {
  const std::string_view text = member.value;
  if (!member.seen || text.front() != '"' || text.find('\\') != std::string_view::npos) return std::nullopt;
  return text.substr(1, text.size() - 2);
}

} // namespace

template <> EnvelopeHead fromJSON<EnvelopeHead>(std::string_view text) {
  HeadScanner scanner(text);
  scanner.scan();
  // The common head, a small integer and two plain strings, needs no coder.
  const auto id = plainString(scanner.id);
  const auto type = plainString(scanner.type);
  if (id && type && scanner.v.seen && isNumber(scanner.v.value.front()) && isSmallInteger(scanner.v.value))
    return EnvelopeHead(
        {.v = integerOf<std::int64_t>(scanner.v.value), .id = std::string(*id), .type = std::string(*type)});
  // The scanner finds the three values; whether they are missing, null or of the wrong kind is
  // decided by the coder that reads every record.
  nlohmann::json head = nlohmann::json::object();
  for (const auto& [name, member] : {std::pair{"v", &scanner.v}, {"id", &scanner.id}, {"type", &scanner.type}})
    if (member->seen) head[name] = valueOf(member->value);
  return JSONCoder<EnvelopeHead>::read(head);
}

} // namespace kesto::ipc

// The name the version first had stays, deprecated, for code written against it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
static_assert(kesto::ipc::NativeMessagingCodec::protocolVersion == kesto::ipc::protocolVersion,
              "one protocol version under both names");
#pragma GCC diagnostic pop
