// The thread that writes the buffers of committed rows: every buffer lands
// at its offset whatever the order they are written in, and after a failed
// write nothing more reaches the file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/fault_injection.h"
#include "platform/platform.h"
#include "support.h"
#include "write/flusher.h"

namespace {

// Hands `pieces` buffers of `size` bytes each, the kth filled with 'a' + k % 26.
bool HandPieces(Flusher& flusher, std::size_t pieces, std::size_t size) {
  std::vector<char> buffer(size);
  for (std::size_t k = 0; k < pieces; ++k) {
    buffer.assign(size, static_cast<char>('a' + k % 26));
    flusher.Hand(buffer, size, k * size);
    EXPECT_EQ(buffer.size(), size) << "the buffer handed back can take as much";
  }
  return flusher.Drain();
}

std::string Pieces(std::size_t pieces, std::size_t size) {
  std::string expected;
  for (std::size_t k = 0; k < pieces; ++k) expected.append(size, static_cast<char>('a' + k % 26));
  return expected;
}

TEST(Flusher, EveryBufferLandsAtItsOffset) {
  for (unsigned buffers : {1u, 2u, 4u}) {
    TempDir dir;
    platform::OutputFile out;
    ASSERT_TRUE(out.Open(Utf8(dir / "out.txt").c_str()));
    ASSERT_TRUE(out.Positioned());
    {
      Flusher flusher(out, buffers);
      EXPECT_TRUE(HandPieces(flusher, 40, 4096 + 7));
      EXPECT_TRUE(flusher.Good());
    }
    ASSERT_TRUE(out.Commit());
    EXPECT_EQ(FirstDifference(Pieces(40, 4096 + 7), ReadBytes(dir / "out.txt")), "") << buffers;
  }
}

TEST(Flusher, AFailedWriteStopsTheRest) {
  TempDir dir;
  platform::OutputFile out;
  ASSERT_TRUE(out.Open(Utf8(dir / "out.txt").c_str()));
  platform::InjectFaultAt(platform::FileCall::kWrite, 3);
  Flusher flusher(out, 4);
  EXPECT_FALSE(HandPieces(flusher, 20, 1000));
  EXPECT_FALSE(flusher.Good());
  // The one failed write and the two before it; none after.
  EXPECT_EQ(platform::CallCount(platform::FileCall::kWrite), 3);
  platform::InjectFault(0, false);
}

}  // namespace
