#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

// Deflate of one piece of a file on its own, so that the pieces of a large file can be
// compressed on several threads and still join into the entry's single Deflate stream.
namespace vexo::files {

class DeflateChunk {
 public:
  // Deflate looks back this far: a piece primed with as much of what came before it compresses
  // almost as well as the whole file in one stream.
  static constexpr std::size_t kDictionary = 32 * 1024;

  // Room for `capacity` bytes of data and the dictionary before them.
  explicit DeflateChunk(std::size_t capacity = 0);

  std::size_t capacity() const { return capacity_; }
  // Makes room for at least `capacity` bytes of data, keeping the dictionary; the buffers only
  // grow, so that a piece reused for small files stays small.
  void reserve(std::size_t capacity);
  // Where the data goes; size() of it counts.
  char* data() { return input_.get() + kDictionary; }
  std::span<const char> input() const { return {input_.get() + kDictionary, size_}; }
  std::size_t size() const { return size_; }
  bool final() const { return final_; }
  std::span<const char> dictionary() const {
    return {input_.get() + kDictionary - dictionary_, dictionary_};
  }

  // Starts a new piece: no data, no dictionary.
  void clear();
  // The last kDictionary bytes before this piece's data: the end of `before` (its dictionary
  // and data), the piece that precedes it in the same file.
  void primeFrom(const DeflateChunk& before);
  // `size` bytes were put into data(); `final` when they end the entry's stream.
  void setData(std::size_t size, bool final);

  // Compresses the data at `level`, primed with the dictionary, ending on a byte boundary (with
  // the final block when final()). Data that does not shrink, and data that looks like it cannot
  // (already compressed or random), is sent in stored blocks instead.
  void compress(int level);

  std::span<const char> output() const { return {output_.get(), outputSize_}; }
  std::uint32_t crc() const { return crc_; }
  bool stored() const { return stored_; }

 private:
  void store();

  std::size_t capacity_;
  std::unique_ptr<char[]> input_;
  std::size_t dictionary_ = 0;
  std::size_t size_ = 0;
  bool final_ = false;
  std::unique_ptr<char[]> output_;
  std::size_t outputSize_ = 0;
  std::uint32_t crc_ = 0;
  bool stored_ = false;
};

// Bytes that Deflate's stored blocks take for `size` bytes of data.
std::size_t storedSize(std::size_t size);

// Whether samples of the data have the byte statistics of data that Deflate cannot shrink.
bool looksIncompressible(std::span<const char> data);

}  // namespace vexo::files
