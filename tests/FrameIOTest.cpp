// Frame I/O over byte streams in memory that write and read in chosen amounts.

#include <kesto/ipc/FrameIO.hpp>
#include <kesto/ipc/NativeMessagingCodec.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace codec = kesto::ipc::NativeMessagingCodec;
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
