#include <kesto/ipc/FrameIO.hpp>
#include <kesto/ipc/NativeMessagingCodec.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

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

namespace FrameIO = kesto::ipc::FrameIO;

// A gathered write carries on where a partial one stopped, whether that was inside the prefix,
// at its end or inside the body, and a failure or the end of the stream is reported.
TEST(FrameIO, GatheredWritesCarryOnAcrossPrefixAndBody) {
  struct Output {
    std::size_t perCall;
    std::size_t failAfter = std::numeric_limits<std::size_t>::max();
    std::string written;
    ssize_t write(std::string_view first, std::string_view second) {
      if (written.size() >= failAfter) {
        errno = EPIPE;
        return -1;
      }
      const std::string both = std::string(first) + std::string(second);
      const std::size_t n = std::min(perCall, both.size());
      written += both.substr(0, n);
      return static_cast<ssize_t>(n);
    }
  };
  const std::string body(1000, 'b');
  const auto prefix = codec::encodePrefix(body.size());
  const std::string_view head(prefix.data(), prefix.size());
  for (const std::size_t perCall : {1, 3, 4, 5, 999, 4096}) {
    SCOPED_TRACE(std::to_string(perCall) + " bytes per call");
    Output output{perCall, std::numeric_limits<std::size_t>::max(), {}};
    ASSERT_TRUE(FrameIO::writeAll(output, head, body));
    EXPECT_EQ(output.written, std::string(head) + body);
  }
  Output failing{3, 6, {}};
  EXPECT_FALSE(FrameIO::writeAll(failing, head, body));
  EXPECT_EQ(errno, EPIPE);
  EXPECT_EQ(failing.written.size(), 6u);
}

// A frame is read in reads of at most the chunk asked for, never past its body, whatever the
// chunk.
TEST(FrameIO, ReadsAFrameInChunksAndNothingAfterIt) {
  struct Input {
    std::string bytes;
    std::size_t at = 0;
    std::vector<std::size_t> asked;
    ssize_t read(char* into, std::size_t count) {
      asked.push_back(count);
      const std::size_t n = std::min(count, bytes.size() - at);
      std::memcpy(into, bytes.data() + at, n);
      at += n;
      return static_cast<ssize_t>(n);
    }
  };
  const std::string body(3 * 1048576 + 5, 'x');
  for (const std::size_t chunk : {std::size_t{65536}, std::size_t{1} << 20}) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    const auto prefix = codec::prefixFor(body.size(), codec::maxLength);
    ASSERT_TRUE(prefix.has_value());
    Input input{std::string(prefix->data(), prefix->size()) + body + "after", 0, {}};
    const auto read = FrameIO::readFrame(input, chunk);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, body);
    EXPECT_EQ(input.bytes.substr(input.at), "after");
    EXPECT_LE(*std::max_element(input.asked.begin(), input.asked.end()), chunk);
  }
}
