// docs/protocol.md and README.md are what extension and application developers work from:
// every example in the protocol must be a message that the library reads as the record it
// names and writes back unchanged, and the README's application must build and answer.

#include "RecordRegistry.hpp"
#include "support/ChildProcess.hpp"
#include "support/ScriptedPeer.hpp"

#include <kesto/ipc.hpp>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace {

using namespace kesto::ipc;

struct Example {
  std::string record;
  std::string text;
  int line;
};

/// Every fenced json block announced by a line "<!-- example: RECORD -->".
std::vector<Example> examplesIn(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  const std::string marker = "<!-- example: ";
  std::vector<Example> found;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (line.rfind(marker, 0) != 0) continue;
    const auto end = line.find(" -->", marker.size());
    if (end == std::string::npos) throw std::runtime_error("unclosed marker at line " + std::to_string(number));
    Example example{line.substr(marker.size(), end - marker.size()), "", number};
    // The block follows the marker directly.
    if (!std::getline(in, line) || line != "```json")
      throw std::runtime_error("marker without a json block at line " + std::to_string(number));
    ++number;
    bool closed = false;
    while (std::getline(in, line)) {
      ++number;
      if (line == "```") {
        closed = true;
        break;
      }
      example.text += example.text.empty() ? line : "\n" + line;
    }
    if (!closed) throw std::runtime_error("unclosed json block after line " + std::to_string(example.line));
    found.push_back(std::move(example));
  }
  return found;
}

const std::string documentPath = KESTO_SOURCE_DIR "/docs/protocol.md";

TEST(ProtocolDocument, EveryExampleReadsAsItsRecordAndWritesBackUnchanged) {
  const auto examples = examplesIn(documentPath);
  ASSERT_FALSE(examples.empty());
  for (const auto& example : examples) {
    SCOPED_TRACE("docs/protocol.md line " + std::to_string(example.line) + ": " + example.record);
    const auto record = kesto::test::records().find(example.record);
    ASSERT_NE(record, kesto::test::records().end()) << "no record named " << example.record;
    try {
      EXPECT_EQ(record->second(example.text), example.text);
    } catch (const DecodeError& e) {
      ADD_FAILURE() << "does not read: " << e.what();
    }
  }
}

TEST(ProtocolDocument, EveryCatalogueTypeHasAnExampleWithItsRecord) {
  const std::pair<const char*, const char*> catalogue[] = {
      {MessageType::downloadNew, "Envelope<DownloadNewPayload>"},
      {MessageType::downloadAccepted, "Envelope<DownloadAcceptedPayload>"},
      {MessageType::downloadRejected, "Envelope<DownloadRejectedPayload>"},
      {MessageType::probePrefetch, "Envelope<ProbePrefetchPayload>"},
      {MessageType::probePrefetchAck, "Envelope<EmptyPayload>"},
      {MessageType::mediaFound, "Envelope<EmptyPayload>"},
      {MessageType::mediaAccepted, "Envelope<EmptyPayload>"},
      {MessageType::mediaResolve, "Envelope<MediaResolvePayload>"},
      {MessageType::mediaQualities, "Envelope<MediaQualitiesPayload>"},
      {MessageType::mediaDownload, "Envelope<MediaDownloadPayload>"},
      {MessageType::ping, "Envelope<EmptyPayload>"},
      {MessageType::pong, "Envelope<PongPayload>"},
      {MessageType::appUnreachable, "Envelope<EmptyPayload>"},
      {MessageType::appShow, "Envelope<EmptyPayload>"},
      {MessageType::appShown, "Envelope<EmptyPayload>"},
  };
  const auto examples = examplesIn(documentPath);
  for (const auto& [type, record] : catalogue) {
    bool shown = false;
    for (const auto& example : examples) {
      try {
        if (fromJSON<EnvelopeHead>(example.text).type != type) continue;
      } catch (const DecodeError&) {
        continue; // reported by the test above
      }
      EXPECT_EQ(example.record, record) << "the example of \"" << type << "\" at line " << example.line;
      shown = true;
    }
    EXPECT_TRUE(shown) << "no example of \"" << type << "\"";
  }
}

TEST(ProtocolDocument, HostAnswerExampleIsWhatTheHostWrites) {
  const auto examples = examplesIn(documentPath);
  const auto unreachable = std::find_if(examples.begin(), examples.end(), [](const Example& e) {
    return fromJSON<EnvelopeHead>(e.text).type == MessageType::appUnreachable;
  });
  ASSERT_NE(unreachable, examples.end());
  const auto id = fromJSON<EnvelopeHead>(unreachable->text).id;
  EXPECT_EQ(unreachable->text, toJSON(Envelope<EmptyPayload>({.id = id, .type = MessageType::appUnreachable})));
}

TEST(ReadmeExample, AnswersEveryRequestOnceWithItsIdAndStopsCleanly) {
  const kesto::test::TempDir dir;
  const auto socket = dir / "kesto.sock";
  kesto::test::BackgroundProcess app({KESTO_README_EXAMPLE_PATH}, {{"KESTO_SOCKET", socket.string()}}, dir / "app.log");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(socket) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

  struct Case {
    std::string request;
    std::string type;
    std::string id;
    std::string reason; ///< the start of the payload's "reason", where the reply has one
  };
  const std::vector<Case> cases{
      {R"({"v":5,"id":"p","type":"ping"})", "pong", "p", ""},
      {R"({"v":5,"id":"s","type":"app.show"})", "app.shown", "s", ""},
      {R"({"v":5,"id":"d","type":"download.new","payload":{"url":"https://example.org/a.zip"}})", "download.accepted",
       "d", ""},
      {R"({"v":5,"id":"n","type":"download.new"})", "download.rejected", "n", "payload: missing"},
      {R"({"v":5,"id":"b","type":"download.new","payload":{"url":5}})", "download.rejected", "b", ""},
      {R"({"v":5,"id":"m","type":"media.resolve","payload":{"url":"https://example.org/v"}})", "error", "m",
       "unknown message type: media.resolve"},
      {"{", "error", "", "not an envelope: "},
      {"\xff\xfe", "error", "", "not an envelope: "},
  };
  // Every request on a connection of its own, as the host sends them, then all of them on one.
  kesto::ipc::UnixSocketClient shared(socket);
  for (const bool oneConnection : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.request + (oneConnection ? " (one connection)" : ""));
      std::string reply;
      try {
        reply = oneConnection ? shared.roundTrip(c.request) : kesto::ipc::UnixSocketClient(socket).roundTrip(c.request);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "no reply: " << e.what();
        continue;
      }
      const auto head = fromJSON<EnvelopeHead>(reply);
      EXPECT_EQ(head.type, c.type) << reply;
      EXPECT_EQ(head.id, c.id) << reply;
      const auto payload = nlohmann::json::parse(reply).value("payload", nlohmann::json::object());
      if (c.type == "error" || c.type == "download.rejected") {
        EXPECT_TRUE(payload.value("reason", std::string()).starts_with(c.reason)) << reply;
      }
    }
  }

  const int status = app.stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(std::filesystem::exists(socket));
}

} // namespace
