#pragma once

#include <kesto/ipc/Export.hpp>

// The JSON coding rules, implemented once for every record.
//
// A record declares its fields in order with a static member function:
//
//     static constexpr auto fields() {
//       return std::tuple{kesto::ipc::field("url", &MyRecord::url),
//                         kesto::ipc::field("cookies", &MyRecord::cookies)};
//     }
//
// and a constructor taking every field in that order, or else (the envelope's way) a nested
// aggregate `Fields` of those members in that order and a constructor taking it. A member of
// type std::optional<T> is an optional field, every other member a required one. Supported member types: std::string,
// std::int64_t, std::map<std::string, std::string>, std::vector<Record>, and nested records.
//
// Failure is an exception: fromJSON() throws DecodeError, which names the failing key; toJSON()
// throws EncodeError.
//
// Writing goes straight to text when every member's coder can write text (`writeText`, as the
// coders below do), and through a document otherwise; both give the same text.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace kesto::ipc {

/// Reading a record failed. key() names where: "payload.qualities[1].selector", or "" for the
/// text as a whole (not well-formed JSON, or not an object at the top).
class KESTO_IPC_EXPORT DecodeError : public std::runtime_error {
public:
  DecodeError(std::string key, std::string reason);
  [[nodiscard]] const std::string& key() const noexcept { return key_; }
  [[nodiscard]] const std::string& reason() const noexcept { return reason_; }

  /// The same failure, seen from the record that contains it under `outerKey`.
  [[nodiscard]] DecodeError nestedIn(std::string_view outerKey) const;

private:
  std::string key_;
  std::string reason_;
};

/// Writing produced no JSON text (a string that is not valid UTF-8).
class KESTO_IPC_EXPORT EncodeError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

/// One declared field: its JSON key and the member that holds it.
template <class Record, class Member> struct Field {
  using MemberType = Member;
  std::string_view name;
  Member Record::*member;
};

template <class Record, class Member>
constexpr Field<Record, Member> field(std::string_view name, Member Record::*member) {
  return {name, member};
}

namespace detail {

template <class T>
concept Record = requires {
  T::fields();
};

template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};

[[noreturn]] KESTO_IPC_EXPORT void throwDecodeError(std::string_view key, std::string reason);
[[noreturn]] KESTO_IPC_EXPORT void throwKindError(const nlohmann::json& value, std::string_view expected);

/// Appends `value` as a JSON string, escaped exactly as the document writer escapes it.
/// Throws EncodeError, with the document writer's words, when it is not valid UTF-8.
KESTO_IPC_EXPORT void appendQuoted(std::string& out, std::string_view value);
KESTO_IPC_EXPORT void appendInteger(std::string& out, std::int64_t value);
/// Appends an object member's key and colon behind the object's opening brace or, with a
/// comma first, behind its previous member.
KESTO_IPC_EXPORT void appendKey(std::string& out, std::string_view name);

} // namespace detail

/// How one C++ type is read from and written to a JSON value. Specialise it to teach the
/// mechanism a new kind of member; records need no specialisation. A specialisation may also
/// offer `static void writeText(std::string& out, const T&)`, which appends the value's compact
/// JSON text as the document would write it; records of such members are then written without
/// a document.
template <class T> struct JSONCoder;

namespace detail {
template <class T>
concept WritesText = requires(std::string& out, const T& value) {
  JSONCoder<T>::writeText(out, value);
};

template <class T> struct Unoptional { using type = T; };
template <class T> struct Unoptional<std::optional<T>> { using type = T; };

/// Whether every field of a record's field list can be written as text.
template <class Fields> struct FieldsWriteText;
template <class... Fields>
struct FieldsWriteText<std::tuple<Fields...>>
    : std::bool_constant<(WritesText<typename Unoptional<typename Fields::MemberType>::type> && ...)> {};
} // namespace detail

template <> struct JSONCoder<std::string> {
  static std::string read(const nlohmann::json& value) {
    if (!value.is_string()) detail::throwKindError(value, "a string");
    return value.get_ref<const std::string&>();
  }
  static void write(nlohmann::ordered_json& out, const std::string& value) { out = value; }
  static void writeText(std::string& out, const std::string& value) { detail::appendQuoted(out, value); }
};

template <> struct JSONCoder<std::int64_t> {
  // Only JSON integers that fit in 64 signed bits: no fraction or exponent form, no
  // silent wrap of values above 2^63 - 1, no truncation of floats.
  static std::int64_t read(const nlohmann::json& value) {
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
      const auto u = value.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        detail::throwDecodeError("", "integer does not fit in 64 signed bits");
      return static_cast<std::int64_t>(u);
    }
    if (value.is_number_float())
      detail::throwDecodeError("", "expected an integer, found a number with a fraction or exponent or out of range");
    detail::throwKindError(value, "an integer");
  }
  static void write(nlohmann::ordered_json& out, std::int64_t value) { out = value; }
  static void writeText(std::string& out, std::int64_t value) { detail::appendInteger(out, value); }
};

template <> struct JSONCoder<std::map<std::string, std::string>> {
  static std::map<std::string, std::string> read(const nlohmann::json& value) {
    if (!value.is_object()) detail::throwKindError(value, "an object of strings");
    std::map<std::string, std::string> result;
    for (const auto& [name, item] : value.items()) {
      if (!item.is_string()) {
        try {
          detail::throwKindError(item, "a string");
        } catch (const DecodeError& e) {
          throw e.nestedIn(name);
        }
      }
      result.emplace(name, item.get_ref<const std::string&>());
    }
    return result;
  }
  static void write(nlohmann::ordered_json& out, const std::map<std::string, std::string>& value) {
    out = nlohmann::ordered_json::object();
    for (const auto& [name, item] : value)
      out[name] = item;
  }
  static void writeText(std::string& out, const std::map<std::string, std::string>& value) {
    out.push_back('{');
    for (const auto& [name, item] : value) {
      detail::appendKey(out, name);
      detail::appendQuoted(out, item);
    }
    out.push_back('}');
  }
};

template <class T> struct JSONCoder<std::vector<T>> {
  static std::vector<T> read(const nlohmann::json& value) {
    if (!value.is_array()) detail::throwKindError(value, "an array");
    std::vector<T> result;
    result.reserve(value.size());
    std::size_t index = 0;
    for (const auto& item : value) {
      try {
        result.push_back(JSONCoder<T>::read(item));
      } catch (const DecodeError& e) {
        throw e.nestedIn("[" + std::to_string(index) + "]");
      }
      ++index;
    }
    return result;
  }
  static void write(nlohmann::ordered_json& out, const std::vector<T>& value) {
    out = nlohmann::ordered_json::array();
    for (const auto& item : value)
      JSONCoder<T>::write(out.emplace_back(), item);
  }
  static void writeText(std::string& out, const std::vector<T>& value) requires detail::WritesText<T> {
    out.push_back('[');
    for (const auto& item : value) {
      if (out.back() != '[') out.push_back(',');
      JSONCoder<T>::writeText(out, item);
    }
    out.push_back(']');
  }
};

/// Every record: an object whose keys are the declared fields, in declaration order.
template <detail::Record T> struct JSONCoder<T> {
  static T read(const nlohmann::json& value) {
    if (!value.is_object()) detail::throwKindError(value, "an object");
    return std::apply(
        [&value](const auto&... fields) {
          // A braced list is evaluated left to right: fields are read in declaration order and
          // the first failure is the record's.
          std::tuple<typename std::remove_cvref_t<decltype(fields)>::MemberType...> members{
              readField(value, fields)...};
          return std::apply([](auto&&... m) { return construct(std::move(m)...); }, std::move(members));
        },
        T::fields());
  }

  static void write(nlohmann::ordered_json& out, const T& record) {
    out = nlohmann::ordered_json::object();
    std::apply(
        [&](const auto&... fields) {
          // Room for every field at once, rather than growing for each.
          out.template get_ref<nlohmann::ordered_json::object_t&>().reserve(sizeof...(fields));
          (writeField(out, record, fields), ...);
        },
        T::fields());
  }

  static void writeText(std::string& out,
                        const T& record) requires detail::FieldsWriteText<decltype(T::fields())>::value {
    out.push_back('{');
    std::apply([&](const auto&... fields) { (writeFieldText(out, record, fields), ...); }, T::fields());
    out.push_back('}');
  }

private:
  template <class... Members> static T construct(Members&&... members) {
    if constexpr (requires { typename T::Fields; })
      return T(typename T::Fields{std::forward<Members>(members)...});
    else
      return T(std::forward<Members>(members)...);
  }

  template <class Member> static Member readField(const nlohmann::json& object, const Field<T, Member>& f) {
    const auto it = object.find(f.name);
    const bool absent = it == object.end() || it->is_null();
    try {
      if constexpr (detail::IsOptional<Member>::value) {
        if (absent) return std::nullopt;
        return JSONCoder<typename Member::value_type>::read(*it);
      } else {
        if (it == object.end()) detail::throwDecodeError("", "required key is missing");
        if (absent) detail::throwDecodeError("", "required key is null");
        return JSONCoder<Member>::read(*it);
      }
    } catch (const DecodeError& e) {
      throw e.nestedIn(f.name);
    }
  }

  template <class Member>
  static void writeField(nlohmann::ordered_json& out, const T& record, const Field<T, Member>& f) {
    const Member& member = record.*(f.member);
    if constexpr (detail::IsOptional<Member>::value) {
      if (member) JSONCoder<typename Member::value_type>::write(out[std::string(f.name)], *member);
    } else {
      JSONCoder<Member>::write(out[std::string(f.name)], member);
    }
  }

  template <class Member> static void writeFieldText(std::string& out, const T& record, const Field<T, Member>& f) {
    const Member& member = record.*(f.member);
    if constexpr (detail::IsOptional<Member>::value) {
      if (!member) return;
    }
    detail::appendKey(out, f.name);
    if constexpr (detail::IsOptional<Member>::value)
      JSONCoder<typename Member::value_type>::writeText(out, *member);
    else
      JSONCoder<Member>::writeText(out, member);
  }
};

namespace detail {
[[nodiscard]] KESTO_IPC_EXPORT nlohmann::json parseDocument(std::string_view text);
[[nodiscard]] KESTO_IPC_EXPORT std::string dumpDocument(const nlohmann::ordered_json& document);
} // namespace detail

/// Reads a record from JSON text by the coding rules. Throws DecodeError naming the failing key.
template <class T> [[nodiscard]] T fromJSON(std::string_view text) {
  return JSONCoder<T>::read(detail::parseDocument(text));
}

namespace detail {
/// Writes through a document, whatever the coders offer: what toJSON() gives where a coder
/// cannot write text, and what its text must equal everywhere else.
template <class T> [[nodiscard]] std::string toJSONThroughDocument(const T& value) {
  nlohmann::ordered_json document;
  JSONCoder<T>::write(document, value);
  return dumpDocument(document);
}
} // namespace detail

/// Writes a record as compact UTF-8 JSON, keys in field order. Throws EncodeError when a
/// string is not valid UTF-8.
template <class T> [[nodiscard]] std::string toJSON(const T& value) {
  if constexpr (detail::WritesText<T>) {
    std::string out;
    out.reserve(256); // most envelopes in one allocation
    JSONCoder<T>::writeText(out, value);
    return out;
  } else {
    return detail::toJSONThroughDocument(value);
  }
}

} // namespace kesto::ipc
