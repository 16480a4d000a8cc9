#include "files/deflate_chunk.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <new>

namespace vexo::files {

namespace {

// A stored block holds at most this much: its length is a 16-bit field.
constexpr std::size_t kStoredBlock = 65535;
constexpr std::size_t kStoredHeader = 5;  // the block's first byte, LEN and NLEN

// Samples taken to judge whether a piece is worth compressing, and the entropy (bits per byte)
// above which a sample counts as incompressible. Random data scores about 7.95 on a sample of
// this size; text about 4.5; machine code and tables well under 7.
constexpr std::size_t kSample = 4096;
constexpr std::size_t kSamples = 4;
constexpr double kIncompressibleBits = 7.9;

// Each pool thread keeps one compressor and only resets it per piece: setting one up costs
// hundreds of KiB of tables.
struct Compressor {
  z_stream stream{};
  int level = -1;
  ~Compressor() {
    if (level >= 0) deflateEnd(&stream);
  }
  bool ready(int wanted) {
    if (level == wanted) return deflateReset(&stream) == Z_OK;
    if (level >= 0) deflateEnd(&stream);
    level = -1;
    stream = z_stream{};
    if (deflateInit2(&stream, wanted, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      return false;
    level = wanted;
    return true;
  }
};

double sampleEntropy(const unsigned char* bytes) {
  std::array<std::uint32_t, 256> counts{};
  for (std::size_t i = 0; i < kSample; ++i) ++counts[bytes[i]];
  double sum = 0;
  for (auto count : counts)
    if (count) sum += count * std::log2(static_cast<double>(count));
  return std::log2(static_cast<double>(kSample)) - sum / kSample;
}

}  // namespace

std::size_t storedSize(std::size_t size) {
  std::size_t blocks = std::max<std::size_t>(1, (size + kStoredBlock - 1) / kStoredBlock);
  return size + blocks * kStoredHeader;
}

bool looksIncompressible(std::span<const char> data) {
  if (data.size() < kSample) return false;
  auto bytes = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t span = data.size() - kSample;
  for (std::size_t i = 0; i < kSamples; ++i) {
    if (sampleEntropy(bytes + span * i / (kSamples - 1)) < kIncompressibleBits) return false;
  }
  return true;
}

DeflateChunk::DeflateChunk(std::size_t capacity)
    : capacity_(capacity),
      input_(new char[kDictionary + capacity]),
      output_(new char[storedSize(capacity)]) {}

void DeflateChunk::reserve(std::size_t capacity) {
  if (capacity <= capacity_) return;
  std::unique_ptr<char[]> input(new char[kDictionary + capacity]);
  std::memcpy(input.get() + kDictionary - dictionary_, input_.get() + kDictionary - dictionary_,
              dictionary_ + size_);
  output_.reset(new char[storedSize(capacity)]);
  input_ = std::move(input);
  outputSize_ = 0;
  capacity_ = capacity;
}

void DeflateChunk::clear() {
  size_ = 0;
  final_ = false;
  dictionary_ = 0;
  outputSize_ = 0;
  crc_ = 0;
  stored_ = false;
}

void DeflateChunk::setData(std::size_t size, bool final) {
  size_ = std::min(size, capacity_);
  final_ = final;
}

void DeflateChunk::primeFrom(const DeflateChunk& before) {
  // Before's dictionary lies just in front of its data: both are one run of bytes.
  std::size_t run = before.dictionary_ + before.size_;
  dictionary_ = std::min(run, kDictionary);
  const char* end = before.input_.get() + kDictionary + before.size_;
  std::memcpy(input_.get() + kDictionary - dictionary_, end - dictionary_, dictionary_);
}

void DeflateChunk::store() {
  stored_ = true;
  char* out = output_.get();
  std::size_t at = 0;
  const char* in = data();
  do {
    std::size_t block = std::min(kStoredBlock, size_ - at);
    bool last = at + block == size_;
    *out++ = static_cast<char>(final_ && last ? 1 : 0);  // BFINAL, type 00, rest of byte unused
    auto len = static_cast<std::uint16_t>(block);
    auto nlen = static_cast<std::uint16_t>(~len);
    *out++ = static_cast<char>(len & 0xFF);
    *out++ = static_cast<char>(len >> 8);
    *out++ = static_cast<char>(nlen & 0xFF);
    *out++ = static_cast<char>(nlen >> 8);
    std::memcpy(out, in + at, block);
    out += block;
    at += block;
  } while (at < size_);
  outputSize_ = static_cast<std::size_t>(out - output_.get());
}

void DeflateChunk::compress(int level) {
  crc_ = static_cast<std::uint32_t>(
      crc32_z(crc32_z(0, nullptr, 0), reinterpret_cast<const Bytef*>(data()), size_));
  stored_ = false;
  outputSize_ = 0;
  if (size_ == 0) {
    if (final_) {
      // An empty final block with fixed codes.
      output_[0] = 0x03;
      output_[1] = 0x00;
      outputSize_ = 2;
    }
    return;
  }
  if (looksIncompressible(input())) return store();

  thread_local Compressor compressor;
  if (!compressor.ready(level)) return store();
  z_stream& z = compressor.stream;
  if (dictionary_ > 0 &&
      deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(dictionary().data()),
                           static_cast<uInt>(dictionary_)) != Z_OK)
    return store();
  z.next_in = reinterpret_cast<Bytef*>(data());
  z.avail_in = static_cast<uInt>(size_);
  // No more room than the stored form would take: running out of it means the data does not
  // shrink, and the compressor stops there.
  std::size_t room = storedSize(size_);
  z.next_out = reinterpret_cast<Bytef*>(output_.get());
  z.avail_out = static_cast<uInt>(room);
  // A sync flush ends a piece on a byte boundary with an empty stored block; the next piece's
  // blocks follow it directly.
  int ret = deflate(&z, final_ ? Z_FINISH : Z_SYNC_FLUSH);
  bool done = final_ ? ret == Z_STREAM_END : ret == Z_OK && z.avail_in == 0;
  if (!done || z.avail_out == 0) return store();
  outputSize_ = room - z.avail_out;
}

}  // namespace vexo::files
