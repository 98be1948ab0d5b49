#include "quic/frame.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "proto/request.hpp"
#include "rt/channel.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"

namespace vessiq::quic {
namespace {

std::string header(std::uint32_t n) {
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)};
}

// A receive half that delivers scripted blocks, then the end of the stream (or an error).
struct ScriptedSource {
  std::deque<std::string> blocks;
  std::optional<Error> error_at_end;
  rt::Task<Result<std::optional<std::string>>> read() {
    if (blocks.empty()) {
      if (error_at_end)
        co_return fail(*error_at_end);
      co_return std::optional<std::string>();
    }
    std::string block = std::move(blocks.front());
    blocks.pop_front();
    co_return std::optional<std::string>(std::move(block));
  }
};

// A send half that records what it got.
struct RecordingSink {
  std::string* out;
  bool* finished;
  rt::Task<Result<void>> write(std::string bytes) {
    out->append(bytes);
    co_return Result<void>{};
  }
  rt::Task<Result<void>> finish() {
    *finished = true;
    co_return Result<void>{};
  }
};

struct Outcome {
  std::vector<std::string> frames;
  std::string error;  // empty for a clean end
};

Outcome read_all(rt::Runtime& runtime, std::vector<std::string> blocks) {
  return runtime.block_on([](std::vector<std::string> blocks) -> rt::Task<Outcome> {
    FrameReader reader(ScriptedSource{{blocks.begin(), blocks.end()}, std::nullopt});
    Outcome out;
    for (;;) {
      auto frame = co_await reader.next();
      if (!frame) {
        out.error = frame.error().message();
        // After an error the reader yields only that error.
        auto again = co_await reader.next();
        EXPECT_FALSE(again);
        co_return out;
      }
      if (!*frame)
        co_return out;
      out.frames.emplace_back((*frame)->view());
    }
  }(std::move(blocks)));
}

// A receive half fed block by block by the test: a read waits for the next block; the end when the sender
// goes.
struct ChannelSource {
  rt::Receiver<std::string> rx;
  rt::Task<Result<std::optional<std::string>>> read() { co_return co_await rx.recv(); }
};

class FrameTest : public ::testing::Test {
 protected:
  rt::Runtime runtime_{2};
};

TEST_F(FrameTest, ReaderTable) {
  const std::string ping = header(6) + "\"Ping\"";
  struct Case {
    const char* name;
    std::vector<std::string> blocks;
    std::vector<std::string> frames;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"one frame", {ping}, {"\"Ping\""}, ""},
      {"empty stream", {}, {}, ""},
      {"length 0", {header(0)}, {""}, ""},
      {"header split 1+3", {ping.substr(0, 1), ping.substr(1)}, {"\"Ping\""}, ""},
      {"header split 2+2", {ping.substr(0, 2), ping.substr(2)}, {"\"Ping\""}, ""},
      {"header split 3+1+payload", {ping.substr(0, 3), ping.substr(3, 1), ping.substr(4)}, {"\"Ping\""}, ""},
      {"byte by byte",
       [&] {
         std::vector<std::string> v;
         for (char c : ping)
           v.emplace_back(1, c);
         return v;
       }(),
       {"\"Ping\""},
       ""},
      {"two frames in one read", {ping + header(2) + "ab"}, {"\"Ping\"", "ab"}, ""},
      {"frame and a half, then rest", {ping + header(3) + "x", "yz"}, {"\"Ping\"", "xyz"}, ""},
      {"end after 1 header byte", {ping + header(5).substr(0, 1)}, {"\"Ping\""}, "bytes remaining on stream"},
      {"end after 2 header bytes", {header(5).substr(0, 2)}, {}, "bytes remaining on stream"},
      {"end after 3 header bytes", {header(5).substr(0, 3)}, {}, "bytes remaining on stream"},
      {"end mid-payload", {header(5) + "abc"}, {}, "bytes remaining on stream"},
      {"length above the maximum", {header(kMaxFrameLen + 1) + "x"}, {}, "frame size too big"},
      {"length 0xFFFFFFFF", {header(0xFFFFFFFF)}, {}, "frame size too big"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = read_all(runtime_, c.blocks);
    EXPECT_EQ(out.frames, c.frames);
    EXPECT_EQ(out.error, c.error);
  }
}

TEST_F(FrameTest, MaximumPayloadIsReadAndWritten) {
  const std::string payload(kMaxFrameLen, 'm');
  auto encoded = encode_frame(payload);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(encoded->substr(0, 4), header(kMaxFrameLen));
  const Outcome out = read_all(runtime_, {encoded->substr(0, 100000), encoded->substr(100000)});
  ASSERT_EQ(out.frames.size(), 1u);
  EXPECT_EQ(out.frames[0], payload);
  EXPECT_EQ(out.error, "");
}

TEST_F(FrameTest, WriterRefusesOversizedPayloadAndWritesNothing) {
  std::string wire;
  bool finished = false;
  auto result = runtime_.block_on([](std::string* wire, bool* finished) -> rt::Task<Result<void>> {
    FrameWriter writer(RecordingSink{wire, finished});
    co_return co_await writer.send(std::string(kMaxFrameLen + 1, 'x'));
  }(&wire, &finished));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "frame size too big");
  EXPECT_EQ(errc_of(result.error()), Errc::frame_too_big);
  EXPECT_TRUE(wire.empty());
}

TEST_F(FrameTest, PingFrameBytes) {
  const Bytes encoded = proto::Request{proto::Request::Ping{}}.encode();
  std::string wire;
  bool finished = false;
  auto result =
      runtime_.block_on([](std::string payload, std::string* wire, bool* finished) -> rt::Task<Result<void>> {
        FrameWriter writer(RecordingSink{wire, finished});
        VESSIQ_CO_TRY(co_await writer.send(payload));
        co_return co_await writer.close();
      }(std::string(encoded.view()), &wire, &finished));
  ASSERT_TRUE(result);
  EXPECT_TRUE(finished);
  const std::string expected{0x00, 0x00, 0x00, 0x06, 0x22, 0x50, 0x69, 0x6E, 0x67, 0x22};
  EXPECT_EQ(wire, expected);
}

// A payload longer than one frame goes out as frames of the maximum length (the last one shorter), in blocks
// of at most the given length that the decoder reads back as those frames.
TEST(EncodeFrames, FramesOfTheMaximumInBlocksOfTheGivenLength) {
  struct Case {
    std::size_t payload;
    std::vector<std::size_t> frames;
  };
  const std::size_t max = kMaxFrameLen;
  const Case cases[] = {{0, {0}}, {5, {5}}, {max, {max}}, {2 * max + 3, {max, max, 3}}};
  constexpr std::size_t kBlock = 1 << 20;
  for (const auto& c : cases) {
    std::string payload(c.payload, 'x');
    for (std::size_t i = 0; i < payload.size(); i += 4093)  // marks that a block out of order would move
      payload[i] = static_cast<char>(i >> 12);
    FrameDecoder decoder;
    for (auto& block : encode_frames(payload, kBlock)) {
      EXPECT_LE(block.size(), kBlock) << c.payload;
      decoder.feed(std::move(block));
    }
    std::string joined;
    std::vector<std::size_t> sizes;
    while (auto frame = decoder.next().value()) {
      sizes.push_back(frame->size());
      joined.append(frame->view());
    }
    EXPECT_TRUE(decoder.finish()) << c.payload;
    EXPECT_EQ(sizes, c.frames) << c.payload;
    EXPECT_TRUE(joined == payload) << c.payload;
  }
}

TEST_F(FrameTest, JoinedFramesKeepWhatArrivedBeforeAnError) {
  auto joined = runtime_.block_on([]() -> rt::Task<JoinedFrames> {
    FrameReader reader(ScriptedSource{{header(2) + "ab" + header(1) + "c" + header(9) + "x"}, std::nullopt});
    co_return co_await read_all_frames_joined(reader);
  }());
  EXPECT_EQ(joined.bytes, "abc");
  EXPECT_EQ(joined.frames, 2u);
  ASSERT_TRUE(joined.error);
  EXPECT_EQ(joined.error->message(), "bytes remaining on stream");
}

TEST_F(FrameTest, TransportErrorsPassThroughUnchanged) {
  auto result = runtime_.block_on([]() -> rt::Task<Result<Bytes>> {
    FrameReader reader(ScriptedSource{{header(4) + "ab"},
                                      make_error(Errc::stream_reset, "stream reset by the peer (code 7)")});
    co_return co_await read_one_frame(reader);
  }());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "stream reset by the peer (code 7)");
  EXPECT_EQ(errc_of(result.error()), Errc::stream_reset);
}

// Frames still arriving hold their bytes beyond a small allowance from a budget that readers share: one
// reader that holds most of it makes another's large frame fail, and gives it back with its frame.
TEST_F(FrameTest, ReadersShareTheBudgetOfLargeFramesArriving) {
  constexpr std::size_t kFree = FrameBudget::kUnbudgetedLen;
  runtime_.block_on([]() -> rt::Task<void> {
    auto budget = std::make_shared<FrameBudget>(4 * kFree);
    auto [tx, rx] = rt::unbounded_channel<std::string>();
    auto holding = std::make_shared<FrameReader<ChannelSource>>(ChannelSource{std::move(rx)}, budget);
    const std::string big(3 * kFree, 'a');
    tx.send(header(static_cast<std::uint32_t>(big.size())) + big.substr(0, 2 * kFree));
    // The holding reader takes its first block, then waits for the rest.
    auto [done_tx, done_rx] = rt::unbounded_channel<Result<std::optional<Bytes>>>();
    rt::spawn(co_await asio::this_coro::executor, [](auto reader, auto done) -> rt::Task<void> {
      done.send(co_await reader->next());
    }(holding, done_tx));
    for (int i = 0; i < 2000 && budget->take(2 * kFree); ++i) {
      budget->give(2 * kFree);
      co_await rt::sleep(std::chrono::milliseconds(5));
    }
    // Small frames never touch the budget; a large one fails while the first holds its part.
    FrameReader small(ScriptedSource{{header(3) + "abc"}, std::nullopt}, budget);
    auto small_frame = co_await small.next();
    EXPECT_TRUE(small_frame && *small_frame && (*small_frame)->view() == "abc");
    FrameReader refused(ScriptedSource{{header(static_cast<std::uint32_t>(big.size())) + big}, std::nullopt},
                        budget);
    auto refused_frame = co_await refused.next();
    EXPECT_FALSE(refused_frame);
    if (!refused_frame) {
      EXPECT_EQ(refused_frame.error().message(), "too many large frames arriving at once");
    }
    // The first frame completes and gives its part back: the same large frame is read now.
    tx.send(big.substr(2 * kFree));
    auto whole = co_await done_rx.recv();
    EXPECT_TRUE(whole && *whole && **whole && (**whole)->view() == big);
    FrameReader later(ScriptedSource{{header(static_cast<std::uint32_t>(big.size())) + big}, std::nullopt},
                      budget);
    auto later_frame = co_await later.next();
    EXPECT_TRUE(later_frame && *later_frame && (*later_frame)->view() == big);
  }());
}

}  // namespace
}  // namespace vessiq::quic
