#pragma once

// Every record of the vocabulary by the name that test data uses for it ("PongPayload",
// "Envelope<PongPayload>", "EnvelopeHead"), with a read-write-reread round trip.

#include <kesto/ipc.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace kesto::test {

using namespace kesto::ipc;

/// Reads a text as the record and returns the text that writing it gives; checks on the way
/// that the document writer gives the same text and that it reads back as an equal value. Throws DecodeError when it
/// does not read.
using RoundTrip = std::function<std::string(std::string_view)>;

template <class T> RoundTrip roundTrip() {
  return [](std::string_view input) {
    const T value = fromJSON<T>(input);
    std::string output = toJSON(value);
    EXPECT_EQ(output, detail::toJSONThroughDocument(value)) << "text and document writers disagree";
    EXPECT_TRUE(fromJSON<T>(output) == value) << "written text reads back differently: " << output;
    return output;
  };
}

inline const std::map<std::string, RoundTrip, std::less<>>& records() {
  static const auto table = [] {
    std::map<std::string, RoundTrip, std::less<>> r;
    const auto withEnvelope = [&r]<class P>(const std::string& name, P*) {
      r.emplace(name, roundTrip<P>());
      r.emplace("Envelope<" + name + ">", roundTrip<Envelope<P>>());
    };
    withEnvelope("EmptyPayload", static_cast<EmptyPayload*>(nullptr));
    withEnvelope("DownloadNewPayload", static_cast<DownloadNewPayload*>(nullptr));
    withEnvelope("DownloadAcceptedPayload", static_cast<DownloadAcceptedPayload*>(nullptr));
    withEnvelope("DownloadRejectedPayload", static_cast<DownloadRejectedPayload*>(nullptr));
    withEnvelope("MediaResolvePayload", static_cast<MediaResolvePayload*>(nullptr));
    withEnvelope("MediaQualitiesPayload", static_cast<MediaQualitiesPayload*>(nullptr));
    withEnvelope("MediaDownloadPayload", static_cast<MediaDownloadPayload*>(nullptr));
    withEnvelope("ProbePrefetchPayload", static_cast<ProbePrefetchPayload*>(nullptr));
    withEnvelope("PongPayload", static_cast<PongPayload*>(nullptr));
    r.emplace("MediaQualityInfo", roundTrip<MediaQualityInfo>());
    r.emplace("EnvelopeHead", roundTrip<EnvelopeHead>());
    return r;
  }();
  return table;
}

} // namespace kesto::test
