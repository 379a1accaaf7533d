// The streaming head reader must agree with the full reader on every text: it accepts exactly
// the texts that parse as an object whose "v", "id" and "type" have the right kinds, and it
// yields the same values.

#include <kesto/ipc/Envelope.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace kesto::ipc;

namespace {

struct FullHead {
  std::int64_t v;
  std::string id;
  std::string type;
  FullHead(std::int64_t v_, std::string id_, std::string type_) : v(v_), id(std::move(id_)), type(std::move(type_)) {}
  static constexpr auto fields() {
    return std::tuple{field("v", &FullHead::v), field("id", &FullHead::id), field("type", &FullHead::type)};
  }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<EnvelopeHead> streamed;
  std::optional<FullHead> full;
  try {
    streamed = fromJSON<EnvelopeHead>(text);
  } catch (const DecodeError&) {
  }
  try {
    full = fromJSON<FullHead>(text);
  } catch (const DecodeError&) {
  }
  if (streamed.has_value() != full.has_value()) std::abort();
  if (streamed && (streamed->v != full->v || streamed->id != full->id || streamed->type != full->type)) std::abort();
  if (streamed && fromJSON<EnvelopeHead>(toJSON(*streamed)) != *streamed) std::abort();
  return 0;
}
