// The message vocabulary: every record read and written by the coding rules, driven by the
// shared vectors that the browser side checks as well.

#include "RecordRegistry.hpp"

#include <kesto/ipc.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

// A member type of a user's own, whose coder knows only the document form.
struct Celsius {
  std::int64_t degrees;
  friend bool operator==(const Celsius&, const Celsius&) = default;
};

template <> struct kesto::ipc::JSONCoder<Celsius> {
  static Celsius read(const nlohmann::json& value) { return {JSONCoder<std::int64_t>::read(value)}; }
  static void write(nlohmann::ordered_json& out, const Celsius& value) { out = value.degrees; }
};

namespace {

using namespace kesto::ipc;

struct Reading {
  std::string place;
  Celsius temperature;
  Reading(std::string place_, Celsius temperature_) : place(std::move(place_)), temperature(temperature_) {}
  static constexpr auto fields() {
    return std::tuple{field("place", &Reading::place), field("temperature", &Reading::temperature)};
  }
  friend bool operator==(const Reading&, const Reading&) = default;
};

using kesto::test::records;

nlohmann::json loadVectors() {
  std::ifstream in(KESTO_TEST_DATA_DIR "/vectors.json", std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " KESTO_TEST_DATA_DIR "/vectors.json");
  return nlohmann::json::parse(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(SharedVectors, EveryCaseReadsAndWritesAsStated) {
  const auto vectors = loadVectors();
  ASSERT_FALSE(vectors.at("cases").empty());
  for (const auto& c : vectors.at("cases")) {
    const auto name = c.at("name").get<std::string>();
    const auto record = c.at("record").get<std::string>();
    const auto input = c.at("input").get<std::string>();
    SCOPED_TRACE(name + " [" + record + "] " + input);
    const auto found = records().find(record);
    ASSERT_NE(found, records().end()) << "no record named " << record;
    if (c.at("reads").get<bool>()) {
      try {
        EXPECT_EQ(found->second(input), c.at("output").get<std::string>());
      } catch (const DecodeError& e) {
        ADD_FAILURE() << "did not read: " << e.what();
      }
    } else {
      try {
        const auto output = found->second(input);
        ADD_FAILURE() << "read, and wrote " << output;
      } catch (const DecodeError& e) {
        if (c.contains("errorKey")) {
          EXPECT_EQ(e.key(), c.at("errorKey").get<std::string>()) << e.what();
        }
      }
    }
  }
}

TEST(SharedVectors, NamesAreUniqueAndEveryRecordIsCovered) {
  std::map<std::string, int> casesPerRecord;
  std::set<std::string> names;
  const auto vectors = loadVectors();
  for (const auto& c : vectors.at("cases")) {
    EXPECT_TRUE(names.insert(c.at("name").get<std::string>()).second) << "duplicate name " << c.at("name");
    ++casesPerRecord[c.at("record").get<std::string>()];
  }
  for (const auto& [record, _] : records())
    EXPECT_GT(casesPerRecord[record], 0) << record << " has no case";
}

TEST(Payloads, ConstructorsTakeEveryFieldInOrder) {
  const DownloadNewPayload download("https://e.x/f.zip", "f.zip", std::nullopt, "UA", std::nullopt,
                                    Headers{{"Range", "bytes=0-"}}, 0, std::nullopt, "GET", std::nullopt, "Files",
                                    std::nullopt, "chromium");
  EXPECT_EQ(toJSON(download), R"({"url":"https://e.x/f.zip","filename":"f.zip","userAgent":"UA",)"
                              R"("headers":{"Range":"bytes=0-"},"fileSize":0,"method":"GET","pageTitle":"Files",)"
                              R"("browser":"chromium"})");

  const MediaQualitiesPayload qualities(
      "Clip", {MediaQualityInfo("q1", "720p", "136+140", 720, std::nullopt, "mp4", std::nullopt),
               MediaQualityInfo("q0", "Audio", "140", std::nullopt, -1, std::nullopt, "m4a only")});
  EXPECT_EQ(toJSON(qualities), R"({"title":"Clip","qualities":[{"id":"q1","label":"720p","selector":"136+140",)"
                               R"("height":720,"container":"mp4"},{"id":"q0","label":"Audio","selector":"140",)"
                               R"("approxBytes":-1,"detail":"m4a only"}]})");

  const MediaDownloadPayload media("u", "q1", "720p", "s", 720, 1, "Clip", "mp4");
  EXPECT_EQ(
      toJSON(media),
      R"({"url":"u","id":"q1","label":"720p","selector":"s","height":720,"approxBytes":1,"title":"Clip","container":"mp4"})");
  EXPECT_EQ(toJSON(ProbePrefetchPayload("u", std::nullopt, std::nullopt, std::nullopt, Headers{})),
            R"({"url":"u","headers":{}})");
  EXPECT_EQ(toJSON(PongPayload("Kesto", "2.1.0", std::nullopt)), R"({"app":"Kesto","version":"2.1.0"})");
  EXPECT_EQ(toJSON(MediaResolvePayload("u", "c=1")), R"({"url":"u","cookies":"c=1"})");
  EXPECT_EQ(toJSON(DownloadAcceptedPayload("dl-1")), R"({"downloadId":"dl-1"})");
  EXPECT_EQ(toJSON(DownloadRejectedPayload("no")), R"({"reason":"no"})");
}

TEST(Payloads, ReadingSuppliesNoDefaults) {
  const auto download = fromJSON<DownloadNewPayload>(R"({"url":"u"})");
  EXPECT_EQ(download,
            DownloadNewPayload("u", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                               std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  const auto empty = fromJSON<DownloadNewPayload>(R"({"url":"u","headers":{},"fileSize":0,"filename":""})");
  ASSERT_TRUE(empty.headers.has_value());
  EXPECT_TRUE(empty.headers->empty());
  EXPECT_EQ(empty.fileSize, std::optional<std::int64_t>(0));
  EXPECT_EQ(empty.filename, std::optional<std::string>(""));
}

TEST(Envelopes, ConstructorSetsProtocolVersionAndKeepsArguments) {
  // The positional form is deprecated but still builds the same envelope.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  const Envelope<PongPayload> pong(MessageType::pong, PongPayload("Kesto", "2.1.0", "1.4"), "id-1");
#pragma GCC diagnostic pop
  EXPECT_EQ(pong.v, 5);
  EXPECT_EQ(
      toJSON(pong),
      R"({"v":5,"id":"id-1","type":"pong","payload":{"app":"Kesto","version":"2.1.0","extensionVersion":"1.4"}})");
  EXPECT_EQ(toJSON(Envelope<EmptyPayload>({.id = "x", .type = MessageType::appShown, .payload = EmptyPayload()})),
            R"({"v":5,"id":"x","type":"app.shown","payload":{}})");
  EXPECT_EQ(toJSON(Envelope<EmptyPayload>({.id = "x", .type = MessageType::appUnreachable})),
            R"({"v":5,"id":"x","type":"app.unreachable"})");
  // The same by name: `v` is 5 and `payload` absent unless given.
  EXPECT_EQ(
      Envelope<PongPayload>({.id = "id-1", .type = MessageType::pong, .payload = PongPayload("Kesto", "2.1.0", "1.4")}),
      pong);
  EXPECT_EQ(toJSON(Envelope<EmptyPayload>({.v = 4, .id = "x", .type = MessageType::appUnreachable})),
            R"({"v":4,"id":"x","type":"app.unreachable"})");
}

TEST(Envelopes, ReplyCopiesIdAndSetsVersionFive) {
  const auto request = fromJSON<Envelope<DownloadNewPayload>>(
      R"({"v":4,"id":"req-9","type":"download.new","payload":{"url":"https://e.x/f.zip"}})");
  const auto before = request;

  const Envelope<DownloadAcceptedPayload> accepted =
      request.reply(MessageType::downloadAccepted, DownloadAcceptedPayload("dl-1"));
  EXPECT_EQ(toJSON(accepted), R"({"v":5,"id":"req-9","type":"download.accepted","payload":{"downloadId":"dl-1"}})");

  const Envelope<DownloadRejectedPayload> rejected =
      request.reply(MessageType::downloadRejected, std::optional<DownloadRejectedPayload>());
  EXPECT_EQ(toJSON(rejected), R"({"v":5,"id":"req-9","type":"download.rejected"})");

  EXPECT_EQ(toJSON(request.reply(MessageType::appShown)), R"({"v":5,"id":"req-9","type":"app.shown"})");
  EXPECT_EQ(request, before);
}

TEST(Envelopes, PayloadReadsOnlyWhenTheEnvelopeDoes) {
  // A failure anywhere below the envelope leaves the caller with no part of it.
  EXPECT_THROW((void)fromJSON<Envelope<MediaQualitiesPayload>>(
                   R"({"v":5,"id":"a","type":"media.qualities","payload":{"title":"t","qualities":[{"id":"a"}]}})"),
               DecodeError);
  const auto head =
      fromJSON<EnvelopeHead>(R"({"v":5,"id":"a","type":"media.qualities","payload":{"title":"t","qualities":[{}]}})");
  EXPECT_EQ(head.id, "a");
  EXPECT_EQ(head.type, "media.qualities");
}

TEST(DecodeErrors, MessageNamesTheKeyAndTheFault) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"v":5,"id":"a","type":"t","payload":{"url":"u","headers":{"DNT":true}}})",
       "payload.headers.DNT: expected a string, found boolean"},
      {R"({"v":5,"id":"a","type":"t","payload":{"filename":"f"}})", "payload.url: required key is missing"},
      {R"({"v":5,"id":"a","type":"t","payload":{"url":null}})", "payload.url: required key is null"},
      {R"({"v":9223372036854775808,"id":"a","type":"t"})", "v: integer does not fit in 64 signed bits"},
  };
  for (const auto& [input, message] : cases) {
    try {
      (void)fromJSON<Envelope<DownloadNewPayload>>(input);
      ADD_FAILURE() << "read: " << input;
    } catch (const DecodeError& e) {
      EXPECT_STREQ(e.what(), message.c_str());
    }
  }
}

TEST(Encoding, StringThatIsNotUTF8FailsToWrite) {
  EXPECT_THROW((void)toJSON(DownloadRejectedPayload(std::string("\xC3\x28", 2))), EncodeError);
}

// A record with a member whose coder writes only documents is written through a document,
// inside an envelope whose other fields would go straight to text.
TEST(Encoding, RecordWithADocumentOnlyCoderStillWrites) {
  static_assert(detail::WritesText<Envelope<PongPayload>>);
  static_assert(!detail::WritesText<Envelope<Reading>>);
  const Envelope<Reading> envelope({.id = "r1", .type = "reading", .payload = Reading("k\xC3\xA9\"", {21})});
  const std::string text = toJSON(envelope);
  EXPECT_EQ(text, R"({"v":5,"id":"r1","type":"reading","payload":{"place":"k)"
                  "\xC3\xA9"
                  R"(\"","temperature":21}})");
  const auto back = fromJSON<Envelope<Reading>>(text);
  EXPECT_EQ(back.payload, envelope.payload);
}

// Records are written straight to text; the document writer is the reference for every byte
// that needs care: each single byte, each kind of UTF-8 sequence and each way one is broken.
TEST(Encoding, TextWriterEscapesAndRefusesAsTheDocumentWriter) {
  std::vector<std::string> strings;
  for (int byte = 0; byte < 256; ++byte)
    strings.push_back({'a', static_cast<char>(byte), 'b'});
  for (const char* s : {"\xC3\xA9",
                        "\xE2\x82\xAC",
                        "\xF0\x9F\x98\x80",
                        "\xF4\x8F\xBF\xBF",
                        "\xEF\xBF\xBF", // well-formed
                        "\xC0\x80",
                        "\xC1\xBF",
                        "\xE0\x80\xAF",
                        "\xF0\x80\x80\xAF", // overlong
                        "\xED\xA0\x80",
                        "\xED\xBF\xBF",
                        "\xF4\x90\x80\x80",
                        "\xF5\x80\x80\x80", // surrogate, too large
                        "\xC3",
                        "\xE2\x82",
                        "\xF0\x9F\x98",
                        "\xE2\x28\xA1",
                        "\x80",
                        "\xBF\xBF", // cut short, stray
                        "x\xE2\x82\xACy\xC3",
                        "\"\\/\b\f\n\r\t\x7F",
                        ""})
    strings.emplace_back(s);
  strings.emplace_back(std::string("\0in\0", 4));
  for (const auto& s : strings) {
    SCOPED_TRACE(::testing::PrintToString(s));
    const DownloadRejectedPayload record(s);
    std::string text, document;
    try {
      text = toJSON(record);
    } catch (const EncodeError& e) {
      text = std::string("EncodeError: ") + e.what();
    }
    try {
      document = detail::toJSONThroughDocument(record);
    } catch (const EncodeError& e) {
      document = std::string("EncodeError: ") + e.what();
    }
    EXPECT_EQ(text, document);
  }
}

} // namespace
