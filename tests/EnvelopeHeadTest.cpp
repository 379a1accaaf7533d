// The streaming head reader must refuse exactly the texts that the full reader refuses and
// find the same "v", "id" and "type", though it never builds a document.

#include <kesto/ipc.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace kesto::ipc;

struct Outcome {
  std::optional<EnvelopeHead> head;
  std::string errorKey;
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  if (o.head) return out << "head " << toJSON(*o.head);
  return out << "failure at \"" << o.errorKey << "\"";
}

/// What a document reader makes of the text: nlohmann's parser, then the generic record reader.
Outcome throughDocument(const std::string& text) {
  // The parser takes a NUL byte for the end of its input and so accepts "{}\0junk"; no JSON
  // text holds a raw NUL, and both of our readers refuse it.
  if (text.find('\0') != std::string::npos) return {std::nullopt, ""};
  try {
    return {JSONCoder<EnvelopeHead>::read(nlohmann::json::parse(text)), {}};
  } catch (const nlohmann::json::exception&) {
    return {std::nullopt, ""};
  } catch (const DecodeError& e) {
    return {std::nullopt, e.key()};
  }
}

/// The library's full reader: an envelope whose payload takes any value.
Outcome throughFullReader(const std::string& text) {
  try {
    const auto envelope = fromJSON<Envelope<EmptyPayload>>(text);
    return {EnvelopeHead({.v = envelope.v, .id = envelope.id, .type = envelope.type}), {}};
  } catch (const DecodeError& e) {
    return {std::nullopt, e.key()};
  }
}

Outcome throughHeadReader(const std::string& text) {
  try {
    return {fromJSON<EnvelopeHead>(text), {}};
  } catch (const DecodeError& e) {
    return {std::nullopt, e.key()};
  }
}

std::string withPayload(const std::string& payload) {
  return R"({"v":5,"id":"a1","type":"ping","payload":)" + payload + "}";
}

std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i)
    out += piece;
  return out;
}

struct Case {
  const char* what;
  std::string text;
};

std::vector<Case> trickyTexts() {
  const std::string ok = R"({"v":5,"id":"a1","type":"ping"})";
  const std::size_t deep = 100000;
  return {
      {"plain", ok},
      {"whitespace everywhere", " \t\r\n{ \"v\" :\n5 ,\t\"id\"\r:\"a1\" , \"type\" : \"ping\" }\n "},
      {"form feed is not whitespace", "\f" + ok},
      {"vertical tab is not whitespace", ok + "\v"},
      {"no-break space is not whitespace", "\xC2\xA0" + ok},
      {"byte order mark", "\xEF\xBB\xBF" + ok},
      {"cut byte order mark", "\xEF\xBB" + ok},
      {"byte order mark twice", "\xEF\xBB\xBF\xEF\xBB\xBF" + ok},
      {"byte order mark after whitespace", " \xEF\xBB\xBF" + ok},
      {"escaped key", R"({"v":5,"\u0069d":"a1","type":"ping"})"},
      {"escaped v key", R"({"\u0076":5,"id":"a1","\u0074ype":"ping"})"},
      {"key with an escaped quote", R"({"v":5,"i\"d":"x","id":"a1","type":"ping"})"},
      {"key id followed by a character", R"({"v":5,"idx":"x","id ":"y","type":"ping"})"},
      {"escapes in values", R"({"v":5,"id":"a\"b\\c\/\u00e9\ud83d\ude00","type":"p\ting"})"},
      {"raw UTF-8 in values", "{\"v\":5,\"id\":\"Gr\xC3\xBC\xC3\x9F\xE2\x82\xAC\xF0\x9F\x98\x80\",\"type\":\"ping\"}"},
      {"duplicate id", R"({"v":5,"id":"first","type":"ping","id":"second"})"},
      {"duplicate v, last of another kind", R"({"v":5,"id":"a1","type":"ping","v":"5"})"},
      {"duplicate v, last null", R"({"v":5,"id":"a1","type":"ping","v":null})"},
      {"nested keys are not the head's", R"({"payload":{"v":1,"id":"in","type":"x"},"v":5,"id":"out","type":"ping"})"},
      {"head keys inside an array", R"({"x":[{"id":"in"}],"v":5,"id":"out","type":"ping"})"},
      {"v as object", R"({"v":{"v":5},"id":"a1","type":"ping"})"},
      {"id as array", R"({"v":5,"id":["a1"],"type":"ping"})"},
      {"id as empty object", R"({"v":5,"id":{},"type":"ping"})"},
      {"type as boolean", R"({"v":5,"id":"a1","type":false})"},
      {"type missing", R"({"v":5,"id":"a1"})"},
      {"id in capitals", R"({"v":5,"ID":"a1","type":"ping"})"},
      {"empty object", "{}"},
      {"top-level array", "[" + ok + "]"},
      {"top-level string", R"("{\"v\":5}")"},
      {"top-level number", "5"},
      {"top-level null", "null"},
      {"malformed top-level array", "[1,]"},
      {"empty text", ""},
      {"only whitespace", "  \n"},
      {"two objects", ok + ok},
      {"trailing garbage", ok + "x"},
      {"trailing NUL", ok + std::string(1, '\0')},
      {"NUL inside a string", std::string(R"({"v":5,"id":"a)") + '\0' + R"(1","type":"ping"})"},
      {"trailing comma in object", R"({"v":5,"id":"a1","type":"ping",})"},
      {"trailing comma in array", withPayload("[1,2,]")},
      {"missing comma", R"({"v":5 "id":"a1","type":"ping"})"},
      {"missing colon", R"({"v" 5,"id":"a1","type":"ping"})"},
      {"unclosed object", R"({"v":5,"id":"a1","type":"ping")"},
      {"unclosed string", R"({"v":5,"id":"a1,"type":"ping"})"},
      {"mismatched brackets", withPayload("[1}")},
      {"single quotes", R"({'v':5,"id":"a1","type":"ping"})"},
      {"unquoted key", R"({v:5,"id":"a1","type":"ping"})"},
      {"comment", R"({"v":5,/* c */"id":"a1","type":"ping"})"},
      {"leading zero", R"({"v":05,"id":"a1","type":"ping"})"},
      {"leading zero in payload", withPayload("-01")},
      {"negative zero", R"({"v":-0,"id":"a1","type":"ping"})"},
      {"plus sign", withPayload("+1")},
      {"bare minus", withPayload("-")},
      {"point without digits", withPayload("1.")},
      {"point first", withPayload(".5")},
      {"exponent without digits", withPayload("1e+")},
      {"valid number forms", withPayload("[0,-0.0,1.5e-3,2E+10,1e-400,-123456789012345678901234567890]")},
      {"number overflowing a double", withPayload("1e400")},
      {"negative number overflowing a double", withPayload("-1.8e308")},
      {"largest double", withPayload("1.7976931348623157e308")},
      {"just above the largest double", withPayload("1.7976931348623159e308")},
      {"integer of 400 digits", withPayload(repeat("9", 400))},
      {"integer of 308 digits", withPayload(repeat("9", 308))},
      {"fraction of many zeros", withPayload("0." + repeat("0", 400) + "1e400")},
      {"huge exponent", withPayload("1e99999999999999999999")},
      {"tiny exponent", withPayload("1e-99999999999999999999")},
      {"v overflowing a double", R"({"v":1e400,"id":"a1","type":"ping"})"},
      {"v 2^63", R"({"v":9223372036854775808,"id":"a1","type":"ping"})"},
      {"v -2^63", R"({"v":-9223372036854775808,"id":"a1","type":"ping"})"},
      {"v of 18 digits", R"({"v":999999999999999999,"id":"a1","type":"ping"})"},
      {"v of -18 digits", R"({"v":-999999999999999999,"id":"a1","type":"ping"})"},
      {"v of 19 digits", R"({"v":9223372036854775807,"id":"a1","type":"ping"})"},
      {"id as a small integer", R"({"v":5,"id":12,"type":"ping"})"},
      {"type as a negative integer", R"({"v":5,"id":"a1","type":-1})"},
      {"v 5.0", R"({"v":5.0,"id":"a1","type":"ping"})"},
      {"v 5e0", R"({"v":5e0,"id":"a1","type":"ping"})"},
      {"NaN", withPayload("NaN")},
      {"Infinity", withPayload("-Infinity")},
      {"cut literal", withPayload("tru")},
      {"literal in capitals", withPayload("True")},
      {"literals", withPayload("[true,false,null]")},
      {"raw line feed in string", "{\"v\":5,\"id\":\"a\n1\",\"type\":\"ping\"}"},
      {"raw control character in key", "{\"v\":5,\"i\x01\":1,\"id\":\"a1\",\"type\":\"ping\"}"},
      {"raw DEL in string", "{\"v\":5,\"id\":\"a\x7F\",\"type\":\"ping\"}"},
      {"unknown escape", R"({"v":5,"id":"a\x","type":"ping"})"},
      {"short unicode escape", R"({"v":5,"id":"a\u12","type":"ping"})"},
      {"bad hex in unicode escape", R"({"v":5,"id":"a\u12G4","type":"ping"})"},
      {"escaped NUL", R"({"v":5,"id":"a\u0000","type":"ping"})"},
      {"lone high surrogate", R"({"v":5,"id":"\ud800","type":"ping"})"},
      {"lone low surrogate", R"({"v":5,"id":"\udc00","type":"ping"})"},
      {"high surrogate then letter", R"({"v":5,"id":"\ud800\u0041","type":"ping"})"},
      {"two high surrogates", R"({"v":5,"id":"\ud800\ud800","type":"ping"})"},
      {"lone surrogate in an ignored key", withPayload(R"({"\udfff":1})")},
      {"lone surrogate in an escaped head key", R"({"v":5,"\ud800id":"a1","id":"a1","type":"ping"})"},
      {"overlong encoding", withPayload("\"\xC0\x80\"")},
      {"overlong three bytes", withPayload("\"\xE0\x80\xAF\"")},
      {"surrogate encoded in UTF-8", withPayload("\"\xED\xA0\x80\"")},
      {"above U+10FFFF", withPayload("\"\xF4\x90\x80\x80\"")},
      {"byte F5", withPayload("\"\xF5\x80\x80\x80\"")},
      {"byte FF", withPayload("\"\xFF\"")},
      {"lone continuation byte", withPayload("\"\x80\"")},
      {"cut sequence", withPayload("\"\xE2\x82\"")},
      {"cut sequence at the end of the text", R"({"v":5,"id":"a1","type":"ping","x":")" + std::string("\xF0\x9F")},
      {"bad UTF-8 in the id", "{\"v\":5,\"id\":\"\xC3\",\"type\":\"ping\"}"},
      {"bad UTF-8 outside strings", ok + "\xC3\xA9"},
      {"largest code point", withPayload("\"\xF4\x8F\xBF\xBF\"")},
      {"deep arrays in the payload", withPayload(repeat("[", deep) + repeat("]", deep))},
      {"deep objects in the payload", withPayload(repeat(R"({"a":)", deep) + "1" + repeat("}", deep))},
      {"deep arrays left open", withPayload(repeat("[", deep) + repeat("]", deep - 1))},
      {"deep arrays closed too often", withPayload(repeat("[", deep) + repeat("]", deep + 1))},
      {"deep nesting before the head keys",
       R"({"x":)" + repeat("[", deep) + repeat("]", deep) + R"(,"v":5,"id":"a1","type":"ping"})"},
      {"deep top-level array", repeat("[", deep) + repeat("]", deep)},
  };
}

// Long strings are passed over in blocks: a byte that needs a look, at every place in and
// around the first blocks of a long id (the head) and of a long payload string.
std::vector<Case> bytesInLongStrings() {
  std::vector<Case> cases;
  for (const std::string special :
       {"\"", "\\n", "\\\"", "\\x", "\x01", "\x7F", "\x80", "\xC3\xA9", "\xE2\x82", "\xF0\x9F\x98\x80"})
    for (std::size_t at = 0; at < 150; ++at) {
      const std::string pad = std::string(at, 'x') + special + std::string(150 - at, 'y');
      cases.push_back({"special byte in a long id", R"({"v":5,"id":")" + pad + R"(","type":"ping"})"});
      cases.push_back({"special byte in a long payload string", withPayload("\"" + pad + "\"")});
    }
  return cases;
}

TEST(EnvelopeHeadReader, AgreesWithTheFullReader) {
  auto cases = trickyTexts();
  for (auto& c : bytesInLongStrings())
    cases.push_back(std::move(c));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ": " + ::testing::PrintToString(c.text.substr(0, 240)));
    const Outcome expected = throughDocument(c.text);
    const Outcome actual = throughHeadReader(c.text);
    const Outcome full = throughFullReader(c.text);
    EXPECT_EQ(full.head.has_value(), expected.head.has_value())
        << "document: " << expected << ", full reader: " << full;
    EXPECT_EQ(actual.head.has_value(), expected.head.has_value())
        << "full reader: " << expected << ", head reader: " << actual;
    if (actual.head.has_value() != expected.head.has_value()) continue;
    if (expected.head) {
      EXPECT_EQ(*actual.head, *expected.head);
    } else {
      EXPECT_EQ(actual.errorKey, expected.errorKey);
    }
  }
}

TEST(EnvelopeHeadReader, FindsTheValuesBehindEscapesAndDuplicates) {
  const struct {
    std::string text;
    std::int64_t v;
    std::string id;
  } cases[] = {
      {R"({"v":5,"\u0069d":"a1","type":"ping"})", 5, "a1"},
      {R"({"v":5,"id":"first","type":"ping","id":"second"})", 5, "second"},
      {R"({"payload":{"v":1,"id":"in"},"v":-9223372036854775808,"id":"out","type":"ping"})",
       std::numeric_limits<std::int64_t>::min(), "out"},
      {R"({"v":5,"id":"caf\u00e9 \ud83d\ude00","type":"ping"})", 5, "caf\xC3\xA9 \xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    const auto head = fromJSON<EnvelopeHead>(c.text);
    EXPECT_EQ(head.v, c.v) << c.text;
    EXPECT_EQ(head.id, c.id) << c.text;
    EXPECT_EQ(head.type, "ping");
  }
}

} // namespace
