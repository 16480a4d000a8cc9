/*
 * Checks that data cut into pieces and compressed piece by piece joins into one raw Deflate stream
 * that inflates back to the same bytes. Two chunk objects take turns: each is cleared, primed from
 * the piece before if there is one, filled, told its size and whether it is the last, and
 * compressed; only then are its output, stored flag and checksum read. Inflating the joined stream
 * also proves where it ends. Generated text stands for data that shrinks and noise for data that
 * has to be stored, so size and flag show which way a piece went.
 */
#include "files/deflate_chunk.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "noise.hpp"
#include "zip_reading.hpp"

namespace vexo::files {
namespace {

// Words from a small vocabulary: Deflate halves it, as it does prose.
std::string text(std::size_t size, unsigned seed = 1) {
  // The engine's sequence for a given seed is fixed by the standard, and plain modulo keeps it so,
  // where the library's distributions may differ between platforms.
  std::mt19937 rng(seed);
  std::vector<std::string> words;
  for (int i = 0; i < 500; ++i) {
    std::string word;
    // Lengths run from 2 to 9 letters: 2 plus a remainder of 0 to 7.
    for (int n = 2 + static_cast<int>(rng() % 8); n > 0; --n)
      word += static_cast<char>('a' + rng() % 26);
    words.push_back(word);
  }
  std::string out;
  while (out.size() < size) out += words[rng() % words.size()] + ' ';
  // The loop overshoots by up to one word, so the cut here gives exactly the size asked for.
  out.resize(size);
  return out;
}

using vexo::testing::noise;

struct Joined {
  std::string stream;
  // One flag per piece, in stream order.
  std::vector<bool> stored;
  std::uint32_t crc = 0;
};

// Cuts the data into pieces, each primed with the one before, and joins what they give.
Joined compressInPieces(const std::string& data, std::size_t pieceSize) {
  Joined out;
  out.crc = static_cast<std::uint32_t>(crc32_z(0, nullptr, 0));
  // Two are enough: a piece is primed from the one before, which must stay intact until then and
  // can be reused afterwards.
  DeflateChunk pieces[2] = {DeflateChunk(pieceSize), DeflateChunk(pieceSize)};
  std::size_t at = 0;
  int current = 0;
  pieces[0].clear();
  // The body runs once even for empty data, since a stream needs a final piece to end it.
  do {
    DeflateChunk& piece = pieces[current];
    std::size_t size = std::min(pieceSize, data.size() - at);
    std::memcpy(piece.data(), data.data() + at, size);
    // Only the piece that reaches the end is final. With 128 KiB in 64 KiB pieces that is the
    // second, at 65536 + 65536, and no empty third one follows.
    piece.setData(size, at + size == data.size());
    piece.compress(5);
    out.stream.append(piece.output().data(), piece.output().size());
    out.stored.push_back(piece.stored());
    // Combining needs the length of the data behind the second checksum, which is this piece's
    // size before compression.
    out.crc =
        static_cast<std::uint32_t>(crc32_combine(out.crc, piece.crc(), static_cast<z_off_t>(size)));
    at += size;
    DeflateChunk& next = pieces[1 - current];
    next.clear();
    next.primeFrom(piece);
    current = 1 - current;
  } while (at < data.size());
  return out;
}

// The stream inflated; a failure unless it ends exactly where its bytes end.
std::string inflateWhole(const std::string& stream) {
  std::string out;
  std::size_t consumed = 0;
  EXPECT_EQ(testing::inflateRaw(stream.data(), stream.size(), out, consumed), Z_STREAM_END);
  // A piece wrongly marked final in the middle would end the stream early and leave bytes unread.
  EXPECT_EQ(consumed, stream.size()) << "bytes after the final block";
  return out;
}

TEST(DeflateChunk, PiecesJoinIntoOneStreamAndOnlyIncompressibleOnesAreStored) {
  struct Case {
    const char* what;
    std::string data;
    std::size_t piece;
    bool compressible;  // every piece shrinks; otherwise every piece is stored
  };
  // A stored block holds at most 65535 bytes, so 2 * 65535 + 1 bytes need three blocks within a
  // single piece.
  const Case cases[] = {
      {"text in many pieces", text(1 << 20), 256 * 1024, true},
      {"text in exactly two pieces", text(128 * 1024), 64 * 1024, true},
      {"one byte", "a", 64 * 1024, true},
      {"random in pieces", noise(300 * 1024), 64 * 1024, false},
      {"random across stored-block limits", noise(2 * 65535 + 1), 256 * 1024, false},
      {"random too short to sample", noise(1000), 64 * 1024, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Joined joined = compressInPieces(c.data, c.piece);
    EXPECT_EQ(inflateWhole(joined.stream), c.data);
    EXPECT_EQ(joined.crc, crc32_z(0, reinterpret_cast<const Bytef*>(c.data.data()), c.data.size()));
    for (bool stored : joined.stored) EXPECT_EQ(stored, !c.compressible);
    // A single byte is left out because block overhead outweighs anything saved on it.
    if (c.compressible && c.data.size() > 1000) {
      EXPECT_LT(joined.stream.size(), c.data.size() * 6 / 10);
    }
    if (!c.compressible) {
      // Cutting may cost each piece one more stored-block header of five bytes: 300 KiB in 64 KiB
      // pieces makes five pieces, so 25 bytes of slack.
      EXPECT_LE(joined.stream.size(), storedSize(c.data.size()) + 5 * joined.stored.size());
    }
  }
}

TEST(DeflateChunk, MixedDataInOnePieceIsCompressedAndAnEmptyFinalPieceEndsTheStream) {
  // Both halves, 200 KiB together, fit one 256 KiB piece, so the noise at its front must not
  // decide for the text behind it.
  std::string mixed = noise(100 * 1024) + text(100 * 1024);
  Joined joined = compressInPieces(mixed, 256 * 1024);
  EXPECT_EQ(inflateWhole(joined.stream), mixed);
  EXPECT_FALSE(joined.stored.at(0));

  DeflateChunk empty(1024);
  empty.clear();
  empty.setData(0, true);
  empty.compress(5);
  EXPECT_EQ(inflateWhole(std::string(empty.output().data(), empty.output().size())), "");
}

TEST(DeflateChunk, APrimedPieceFindsItsMatchesInThePieceBefore) {
  // The second piece repeats the end of the first: only the dictionary makes that cheap.
  std::string first = text(64 * 1024, 7);
  // The repeat starts 20 KiB back from the join, inside Deflate's 32 KiB window.
  std::string second = first.substr(first.size() - 20 * 1024);
  DeflateChunk before(64 * 1024), primed(64 * 1024), alone(64 * 1024);
  before.clear();
  std::memcpy(before.data(), first.data(), first.size());
  before.setData(first.size(), false);
  for (DeflateChunk* piece : {&primed, &alone}) {
    piece->clear();
    // Priming works from the data set in the piece before, which has not been compressed yet at
    // this point.
    if (piece == &primed) piece->primeFrom(before);
    std::memcpy(piece->data(), second.data(), second.size());
    piece->setData(second.size(), true);
    piece->compress(5);
  }
  EXPECT_EQ(primed.dictionary().size(), DeflateChunk::kDictionary);
  EXPECT_LT(primed.output().size() * 20, alone.output().size());
  before.compress(5);
  std::string stream(before.output().data(), before.output().size());
  stream.append(primed.output().data(), primed.output().size());
  // The primed output refers back into the first piece, so it can be inflated only behind it.
  EXPECT_EQ(inflateWhole(stream), first + second);
}

TEST(DeflateChunk, OnlyDataWithTheStatisticsOfNoiseLooksIncompressible) {
  EXPECT_TRUE(looksIncompressible(noise(256 * 1024)));
  EXPECT_FALSE(looksIncompressible(text(256 * 1024)));
  EXPECT_FALSE(looksIncompressible(std::string(256 * 1024, '\0')));
  EXPECT_FALSE(looksIncompressible(noise(4000)));  // too short to judge: compressed
}

}  // namespace
}  // namespace vexo::files
