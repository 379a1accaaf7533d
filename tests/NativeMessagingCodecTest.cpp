#include <kesto/ipc/NativeMessagingCodec.hpp>

#include <gtest/gtest.h>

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
