// Every record, alone and as an envelope's payload: a text that reads must write to a text
// that reads back to an equal value and writes to the same text again, the same text that the
// document writer gives.

#include <kesto/ipc/Envelope.hpp>
#include <kesto/ipc/Payloads.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace kesto::ipc;

namespace {

template <class T> void roundTrip(std::string_view text) {
  std::optional<T> value;
  try {
    value = fromJSON<T>(text);
  } catch (const DecodeError&) {
    return;
  }
  const std::string written = toJSON(*value); // text that read is valid UTF-8, so this cannot fail
  const T again = fromJSON<T>(written);
  if (!(again == *value) || toJSON(again) != written) std::abort();
  if (detail::toJSONThroughDocument(*value) != written) std::abort();
}

// Any bytes as a string field: the text writer escapes them, or refuses them, in the document
// writer's words.
void writeAsString(std::string_view bytes) {
  const DownloadRejectedPayload record{std::string(bytes)};
  std::string text, document;
  try {
    text = toJSON(record);
  } catch (const EncodeError& e) {
    text = std::string("!") + e.what();
  }
  try {
    document = detail::toJSONThroughDocument(record);
  } catch (const EncodeError& e) {
    document = std::string("!") + e.what();
  }
  if (text != document) std::abort();
}

template <class... Records> void roundTripAs(std::uint8_t selector, std::string_view text) {
  constexpr std::size_t count = sizeof...(Records);
  std::size_t index = 0;
  // Each record alone, then each as the payload of an envelope.
  ((selector % (2 * count) == index++ ? roundTrip<Records>(text) : void()), ...);
  ((selector % (2 * count) == index++ ? roundTrip<Envelope<Records>>(text) : void()), ...);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  writeAsString(text);
  roundTripAs<EmptyPayload, DownloadNewPayload, DownloadAcceptedPayload, DownloadRejectedPayload, MediaResolvePayload,
              MediaQualityInfo, MediaQualitiesPayload, MediaDownloadPayload, ProbePrefetchPayload, PongPayload>(data[0],
                                                                                                                text);
  return 0;
}
