#include <kesto/ipc/JSONCoding.hpp>

namespace kesto::ipc {

DecodeError::DecodeError(std::string key, std::string reason)
    : std::runtime_error(key.empty() ? reason : key + ": " + reason), key_(std::move(key)), reason_(std::move(reason)) {
}

DecodeError DecodeError::nestedIn(std::string_view outerKey) const {
  std::string key(outerKey);
  if (!key_.empty()) {
    if (key_.front() != '[') key.push_back('.');
    key += key_;
  }
  return DecodeError(std::move(key), reason_);
}

namespace detail {

void throwDecodeError(std::string_view key, std::string reason) {
  throw DecodeError(std::string(key), std::move(reason));
}

void throwKindError(const nlohmann::json& value, std::string_view expected) {
  throw DecodeError("",
                    "expected " + std::string(expected) + ", found " + (value.is_null() ? "null" : value.type_name()));
}

nlohmann::json parseDocument(std::string_view text) {
  // The parser takes a NUL byte for the end of its input and would accept "{}\0junk"; no
  // well-formed JSON text holds one (not even inside a string), so refuse it outright.
  if (text.find('\0') != std::string_view::npos) throw DecodeError("", "not well-formed JSON: NUL byte");
  try {
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    // parse_error, and out_of_range for a number beyond the range of a double
    throw DecodeError("", std::string("not well-formed JSON: ") + e.what());
  }
}

std::string dumpDocument(const nlohmann::ordered_json& document) {
  try {
    return document.dump();
  } catch (const nlohmann::json::type_error& e) {
    throw EncodeError(e.what());
  }
}

} // namespace detail
} // namespace kesto::ipc
