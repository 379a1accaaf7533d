// The frame buffer that cuts a connection's bytes into frames, fed by hand in chosen pieces.

#include "support/ScriptedPeer.hpp"

#include "detail/FrameBuffer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace kesto::test;

constexpr std::size_t MiB = 1048576;

TEST(FrameBufferTest, CutsFramesSplitAnywhere) {
  const std::string stream = frame("first") + frame("") + frame("third frame");
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    kesto::ipc::detail::FrameBuffer buffer;
    std::vector<std::string> messages;
    for (const std::string_view piece :
         {std::string_view(stream).substr(0, cut), std::string_view(stream).substr(cut)}) {
      auto [room, size] = buffer.prepare();
      ASSERT_GE(size, piece.size());
      std::memcpy(room, piece.data(), piece.size());
      buffer.commit(piece.size());
      while (auto message = buffer.nextFrame())
        messages.push_back(*message);
    }
    EXPECT_EQ(messages, (std::vector<std::string>{"first", "", "third frame"}));
    EXPECT_EQ(buffer.size(), 0u);
  }
}

TEST(FrameBufferTest, MovesEachByteAtMostTwiceHoweverItIsChunked) {
  const struct Case {
    const char* name;
    std::size_t frameSize;
    std::size_t frames;
    std::size_t chunk;
    double movedPerByte; // at most
  } cases[] = {
      // A large body grows eightfold: copied at 1 and 8 MiB, 9 MiB in all.
      {"one 64 MiB frame in 64 KiB chunks", 64 * MiB, 1, 65536, 0.15},
      {"small frames straddling 1000-byte chunks", 300, 20000, 1000, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string stream;
    for (std::size_t i = 0; i < c.frames; ++i)
      stream += frame(std::string(c.frameSize, 'x'));
    kesto::ipc::detail::FrameBuffer buffer;
    std::size_t served = 0;
    for (std::size_t at = 0; at < stream.size();) {
      auto [room, size] = buffer.prepare();
      const std::size_t count = std::min({size, c.chunk, stream.size() - at});
      std::memcpy(room, stream.data() + at, count);
      buffer.commit(count);
      at += count;
      while (auto message = buffer.nextFrame())
        served += *message == std::string(c.frameSize, 'x');
    }
    EXPECT_EQ(served, c.frames);
    EXPECT_LE(static_cast<double>(buffer.bytesMoved()), c.movedPerByte * static_cast<double>(stream.size()));
  }
}

TEST(FrameBufferTest, StorageFollowsTheBytesNotTheAnnouncedLength) {
  using kesto::ipc::detail::FrameBuffer;
  // A peer announces 4 GiB and sends `sent` bytes of it.
  for (const std::size_t sent : {std::size_t{1}, std::size_t{1000}, FrameBuffer::minimumRead, 3 * MiB}) {
    SCOPED_TRACE("sent " + std::to_string(sent));
    const std::string stream = "\xFF\xFF\xFF\xFF" + std::string(sent, 'x');
    FrameBuffer buffer;
    std::size_t largestRoom = 0;
    for (std::size_t at = 0; at < stream.size();) {
      auto [room, size] = buffer.prepare();
      const std::size_t count = std::min({size, std::size_t{65536}, stream.size() - at});
      std::memcpy(room, stream.data() + at, count);
      buffer.commit(count);
      at += count;
      EXPECT_FALSE(buffer.nextFrame());
      largestRoom = std::max(largestRoom, buffer.prepare().second);
    }
    EXPECT_EQ(buffer.size(), stream.size());
    // A few bytes cost a receive buffer; more cost a multiple of themselves (eightfold growth
    // of their capacity), never a share of the 4 GiB.
    EXPECT_LE(buffer.capacity(), std::max(4 * FrameBuffer::minimumRead, 12 * sent));
    // The room a large body offers a read is zeroed first: never more than half the bytes in.
    if (sent >= FrameBuffer::minimumRead) {
      EXPECT_LE(largestRoom, std::max(FrameBuffer::minimumRead, sent / 2));
    }
  }
}

} // namespace
