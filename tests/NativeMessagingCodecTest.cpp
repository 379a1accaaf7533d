#include <kesto/ipc/NativeMessagingCodec.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>

namespace codec = kesto::ipc::NativeMessagingCodec;
using codec::CodecError;

TEST(NativeMessagingCodec, FramesBodiesUpToTheOutgoingLimitInEveryForm) {
  const struct {
    std::size_t size;
    std::optional<std::string> prefix; // nothing: too large to frame
  } cases[] = {
      {0, std::string(4, '\0')},
      {5, std::string("\x05\x00\x00\x00", 4)},
      {1048576, std::string("\x00\x00\x10\x00", 4)},
      {1048577, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes");
    const std::string body(c.size, 'x');
    const auto answered = codec::prefixFor(c.size);
    ASSERT_EQ(answered.has_value(), c.prefix.has_value());
    if (c.prefix) {
      EXPECT_EQ(std::string(answered->data(), answered->size()), *c.prefix);
      const auto prefix = codec::encodePrefix(c.size);
      EXPECT_EQ(std::string(prefix.data(), prefix.size()), *c.prefix);
      EXPECT_EQ(codec::encode(body), *c.prefix + body);
      continue;
    }
    const std::function<void()> refused[] = {[&] { (void)codec::encodePrefix(c.size); },
                                             [&] { (void)codec::encode(body); }};
    for (const auto& attempt : refused) {
      try {
        attempt();
        ADD_FAILURE() << "no error";
      } catch (const CodecError& e) {
        EXPECT_EQ(e.kind(), CodecError::Case::messageTooLarge);
        EXPECT_EQ(e.byteCount(), static_cast<std::int64_t>(c.size));
        EXPECT_EQ(std::string(e.what()), "messageTooLarge(" + std::to_string(c.size) + ")");
      }
    }
  }
}

TEST(NativeMessagingCodec, DecodesLengthFromFirstFourBytes) {
  const struct {
    std::string header;
    std::int64_t length;
  } cases[] = {
      {std::string("\x05\x00\x00\x00", 4), 5},
      {"\xFF\xFF\xFF\xFF", 4294967295},
      {std::string("\x01\x02\x00\x00\xAA\xBB", 6), 0x0201},
      {std::string(4, '\0'), 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(codec::decodeLength(c.header), c.length);
}

TEST(NativeMessagingCodec, ShortHeaderIsTruncatedPrefix) {
  for (std::size_t n = 0; n < 4; ++n) {
    try {
      (void)codec::decodeLength(std::string(n, '\x01'));
      FAIL() << n << " bytes gave a length";
    } catch (const CodecError& e) {
      EXPECT_EQ(e, CodecError::truncatedPrefix());
      EXPECT_STREQ(e.what(), "truncatedPrefix");
    }
  }
}

TEST(NativeMessagingCodec, PrefixForHoldsToTheLimitItIsGiven) {
  const struct {
    std::size_t size;
    std::int64_t limit;
    std::optional<std::uint32_t> length; // the announced length, or nothing
  } cases[] = {
      {64 << 20, 64 << 20, 64u << 20},
      {(64 << 20) + 1, 64 << 20, std::nullopt},
      {4294967295, codec::maxLength, 4294967295u},
      {4294967296, std::numeric_limits<std::int64_t>::max(), std::nullopt},
      {0, -1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, limit " + std::to_string(c.limit));
    const auto prefix = codec::prefixFor(c.size, c.limit);
    ASSERT_EQ(prefix.has_value(), c.length.has_value());
    if (prefix) {
      EXPECT_EQ(codec::decodeLength({prefix->data(), prefix->size()}), *c.length);
    }
  }
}
