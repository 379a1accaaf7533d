#include <kesto/ipc/NativeMessagingCodec.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace codec = kesto::ipc::NativeMessagingCodec;
using codec::CodecError;

TEST(NativeMessagingCodec, EncodesEmptyBodyAsFourZeroBytes) { EXPECT_EQ(codec::encode(""), std::string(4, '\0')); }

TEST(NativeMessagingCodec, FramesUpToTheOutgoingLimit) {
  const std::string body(1048576, 'x');
  const std::string frame = codec::encode(body);
  ASSERT_EQ(frame.size(), 1048580u);
  EXPECT_EQ(frame.substr(0, 4), std::string("\x00\x00\x10\x00", 4));
  EXPECT_EQ(frame.substr(4), body);
  EXPECT_EQ(codec::decodeLength(frame), 1048576);
}

TEST(NativeMessagingCodec, RefusesOneByteOverTheLimit) {
  try {
    (void)codec::encode(std::string(1048577, 'x'));
    FAIL() << "no error";
  } catch (const CodecError& e) {
    EXPECT_EQ(e, CodecError::messageTooLarge(1048577));
    EXPECT_STREQ(e.what(), "messageTooLarge(1048577)");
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

TEST(NativeMessagingCodec, ErrorsCompareByCaseAndCount) {
  EXPECT_EQ(CodecError::messageTooLarge(7), CodecError::messageTooLarge(7));
  EXPECT_NE(CodecError::messageTooLarge(7), CodecError::messageTooLarge(8));
  EXPECT_NE(CodecError::messageTooLarge(0), CodecError::truncatedPrefix());
}

TEST(NativeMessagingCodec, PrefixAloneMatchesTheFrameAndTheLimit) {
  for (const std::size_t size : {std::size_t{0}, std::size_t{5}, std::size_t{1048576}}) {
    const auto prefix = codec::encodePrefix(size);
    EXPECT_EQ(std::string(prefix.data(), prefix.size()), codec::encode(std::string(size, 'x')).substr(0, 4));
  }
  EXPECT_THROW((void)codec::encodePrefix(1048577), CodecError);
}

TEST(NativeMessagingCodec, PrefixForAnswersTooLargeAsNothing) {
  const struct {
    std::size_t size;
    std::int64_t limit;
    std::optional<std::uint32_t> length; // the announced length, or nothing
  } cases[] = {
      {0, codec::maxOutgoingSize, 0},
      {1048576, codec::maxOutgoingSize, 1048576},
      {1048577, codec::maxOutgoingSize, std::nullopt},
      {64 << 20, 64 << 20, 64u << 20},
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
  EXPECT_EQ(codec::prefixFor(1048577), std::nullopt);
}
