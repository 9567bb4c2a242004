// The pieces of hp-load that must be right for its figures to mean anything:
// frame boundaries, request bytes, latency percentiles.
#include <gtest/gtest.h>

#include <numeric>

#include "hp-load/frame_scanner.hpp"
#include "hp-load/histogram.hpp"
#include "hp-load/request_frames.hpp"
#include "tools/hp-load/worked_example.hpp"

namespace hp::load {
namespace {

using hp::testing::SayHelloReply;
using hp::testing::SayHelloRequest;
using hp::testing::WithSeq;

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> frames) {
  std::vector<uint8_t> out;
  for (const auto& f : frames) out.insert(out.end(), f.begin(), f.end());
  return out;
}

// A frame with an empty path and method and a payload of `payload` bytes.
std::vector<uint8_t> frameWithPayload(uint64_t seq, uint32_t payload) {
  // The 16 stands for four inner length fields of four bytes each, which the total counts along
  // with the payload. For 200000 payload bytes it is 200016, written as 00 03 0D 50.
  const uint32_t total = 16 + payload;
  std::vector<uint8_t> f = {0x08,
                            0,
                            0x80,
                            0x30,
                            0,
                            0,
                            0,
                            0,
                            0,
                            0,
                            0,
                            0,
                            uint8_t(total >> 24),
                            uint8_t(total >> 16),
                            uint8_t(total >> 8),
                            uint8_t(total)};
  // Everything behind the 16-byte prefix is zero, the inner length fields included, even when a
  // payload follows. Such frames suit tests of boundaries, which go by the total alone.
  f.resize(16 + total, 0);
  return WithSeq(f, seq);
}

// Feeds `stream` in pieces of `chunk` bytes; the sequence numbers of the frames seen.
std::vector<uint64_t> scan(FrameScanner& scanner, const std::vector<uint8_t>& stream, size_t chunk,
                           bool* ok = nullptr) {
  std::vector<uint64_t> seqs;
  bool fed = true;
  // Feeding stops at the first refusal, so frames in later pieces are not seen. The last piece is
  // cut to what is left of the stream.
  for (size_t at = 0; at < stream.size() && fed; at += chunk) {
    const size_t n = std::min(chunk, stream.size() - at);
    fed = scanner.Feed({stream.data() + at, n}, [&](const rpc::RpcHeader& h) {
      seqs.push_back(h.Seq());
      return true;
    });
  }
  if (ok) *ok = fed;
  return seqs;
}

TEST(FrameScanner, FindsPipelinedFramesHoweverTheStreamIsCut) {
  const auto stream = concat({WithSeq(SayHelloRequest(), 7), WithSeq(SayHelloReply(), 8), frameWithPayload(9, 0),
                              frameWithPayload(10, 200000), WithSeq(SayHelloRequest(), 11)});
  // Sizes 15 to 17 lie around the 16-byte prefix and 76 to 78 around the 77-byte request, where an
  // error of one byte would show. The frame with 200000 payload bytes spans many pieces of all but
  // the last size.
  for (size_t chunk : {size_t{1}, size_t{5}, size_t{15}, size_t{16}, size_t{17}, size_t{76}, size_t{77}, size_t{78},
                       size_t{4096}, stream.size()}) {
    SCOPED_TRACE(chunk);
    FrameScanner scanner;
    EXPECT_EQ(scan(scanner, stream, chunk), (std::vector<uint64_t>{7, 8, 9, 10, 11}));
    EXPECT_TRUE(scanner.BetweenFrames());
  }
}

TEST(FrameScanner, ReportsAFrameOnlyOnceItsLastByteArrives) {
  const auto request = SayHelloRequest();
  // The cuts fall after the first byte, one byte short of the prefix, right behind it, and one
  // byte short of the whole frame.
  for (size_t cut : {size_t{1}, size_t{15}, size_t{16}, request.size() - 1}) {
    SCOPED_TRACE(cut);
    FrameScanner scanner;
    EXPECT_TRUE(scan(scanner, {request.begin(), request.begin() + cut}, cut).empty());
    EXPECT_FALSE(scanner.BetweenFrames());
    // The same scanner goes on with the rest, so this passes only if it kept its place within the
    // frame between the two feeds.
    EXPECT_EQ(scan(scanner, {request.begin() + cut, request.end()}, request.size()), std::vector<uint64_t>{7});
  }
}

TEST(FrameScanner, GivesUpOnAWrongMagicNumber) {
  auto stray = SayHelloRequest();
  // The other frames here start with 0x08; one different first byte is enough to make the frame
  // unacceptable.
  stray[0] = 0x09;
  FrameScanner scanner;
  bool ok = true;
  // All three frames fit in one piece of 1000 bytes. The first is still reported, but the valid
  // one behind the stray is not, since its start can no longer be relied on.
  EXPECT_EQ(scan(scanner, concat({SayHelloRequest(), stray, SayHelloRequest()}), 1000, &ok), std::vector<uint64_t>{7});
  EXPECT_FALSE(ok);
  // The failure lasts: a scanner that has given up also refuses a correct frame.
  EXPECT_FALSE(scanner.Feed(SayHelloRequest(), [](const rpc::RpcHeader&) { return true; }));
}

TEST(FrameScanner, StopsWhenTheReaderRefusesAFrame) {
  FrameScanner scanner;
  int seen = 0;
  const auto stream = concat({SayHelloRequest(), SayHelloRequest()});
  // The first call raises seen to 1 and returns false, so the second frame, though complete in the
  // same piece, must not be offered.
  EXPECT_FALSE(scanner.Feed(stream, [&](const rpc::RpcHeader&) { return ++seen < 1; }));
  EXPECT_EQ(seen, 1);
}

TEST(RequestFrames, EncodeTheCallAsItTravels) {
  // Three users counted from 999 are 999, 1000 and 1001, so index 2 is the user of the worked
  // example.
  auto frames = RequestFrames::Make("highly_profitable", "SayHello", "abc", 999, 3);
  ASSERT_TRUE(frames.ok()) << frames.error().message();
  ASSERT_EQ(frames.value().size(), 3u);
  const auto user1001 = frames.value()[2];
  // Prepared frames carry sequence number 0, so the expected bytes are the worked request with its
  // 7 replaced.
  EXPECT_EQ(std::vector<uint8_t>(user1001.begin(), user1001.end()), WithSeq(SayHelloRequest(), 0));
  EXPECT_EQ(frames.value().MaxFrameSize(), 77u);
}

TEST(LatencyHistogram, QuantilesWithinABucketOfTheTruth) {
  struct Case {
    std::vector<uint64_t> samples;
    double q;
    uint64_t want;
    uint64_t tolerance;
  };
  std::vector<uint64_t> oneToHundred(100);
  std::iota(oneToHundred.begin(), oneToHundred.end(), 1);
  // 999 fast samples and one slow one. The 0.999 quantile is the 999th sample and still fast; only
  // 1.0 reaches the slow one.
  std::vector<uint64_t> mostlyFast(1000, 20'000);
  mostlyFast.back() = 5'000'000;
  const Case cases[] = {
      {{}, 0.5, 0, 0},
      {oneToHundred, 0.5, 50, 0},  // exact below 128 ns
      {oneToHundred, 0.99, 99, 0},
      {oneToHundred, 1.0, 100, 0},
      {{1'000'000}, 0.5, 1'000'000, 1'000'000 / 64},
      {mostlyFast, 0.99, 20'000, 20'000 / 64},
      {mostlyFast, 0.999, 20'000, 20'000 / 64},  // 999 of 1000 do not exceed it
      {mostlyFast, 1.0, 5'000'000, 5'000'000 / 64},
      {{UINT64_MAX}, 0.5, UINT64_MAX, UINT64_MAX / 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.samples.size() << " samples, q " << c.q);
    LatencyHistogram h;
    for (uint64_t s : c.samples) h.Record(s);
    const uint64_t got = h.Quantile(c.q);
    // The values are unsigned, so the smaller is subtracted from the larger; a plain difference
    // could wrap round to a huge number.
    EXPECT_LE(got > c.want ? got - c.want : c.want - got, c.tolerance) << got;
  }
}

TEST(LatencyHistogram, MergeAddsTheSamplesOfAnother) {
  LatencyHistogram fast, slow;
  for (int i = 0; i < 90; ++i) fast.Record(10);
  for (int i = 0; i < 10; ++i) slow.Record(100);
  fast.Merge(slow);
  EXPECT_EQ(fast.Count(), 100u);
  // Of 100 samples the 90th is the last 10 and the 91st the first 100, so the two quantiles fall
  // on either side of the step. Both values are below 128, where the histogram is exact.
  EXPECT_EQ(fast.Quantile(0.9), 10u);
  EXPECT_EQ(fast.Quantile(0.91), 100u);
}

}  // namespace
}  // namespace hp::load
