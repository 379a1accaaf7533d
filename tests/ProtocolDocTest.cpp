// docs/protocol.md is what extension and application developers work from: every example in
// it must be a message that the library reads as the record it names and writes back unchanged.

#include "RecordRegistry.hpp"

#include <kesto/ipc.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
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
  EXPECT_EQ(unreachable->text, toJSON(Envelope<EmptyPayload>(MessageType::appUnreachable, std::nullopt, id)));
}

} // namespace
