#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/limits.hpp"
#include "core/unique_fd.hpp"
#include "http/exchange.hpp"
#include "http/memory_budget.hpp"

// The form reader: the values of a request's query and body, read once per request.
namespace vexo::http {

inline constexpr std::uint64_t kNoBodyLimit = UINT64_MAX;

// How a request's body may be read. The defaults suit forms that carry no file: a larger body is
// refused unread with 413. A body that would take memory the process has no more of is refused
// with 503.
struct FormOptions {
  // Where file parts that outgrow the memory budget go: an unnamed file (O_TMPFILE) in
  // `spillDir`, which a handler may later link into place there. Where that file system has no
  // unnamed files, and when spillDir is empty, they go to the temporary directory (TMPDIR, else
  // /tmp) instead: a spilled part never takes a name in spillDir, where others might list or
  // read it (a FUSE file system shows an unlinked open file under a name of its own).
  std::string spillDir;
  std::uint64_t memoryBudget = limits::kFormMemoryPerRequest;  // file content kept in memory
  std::uint64_t extraValueBytes = limits::kExtraValueBytes;    // plain fields beyond the budget
  std::uint64_t maxBodyBytes = limits::kMaxPlainFormBytes;
  MemoryBudget* memory = &formMemory();  // shared by every request of the process
  // Spilled file content stops short of leaving less than this free on the spill file system.
  // Forms without a file never spill: their bodies are smaller than the memory budget.
  std::uint64_t diskReserve = ServerLimits{}.diskReserve;
};

// For a form that carries a file: no size limit, and file parts that do not fit in memory go to
// unnamed files in `spillDir` where it has them, else to the temporary directory, stopping short of
// the server's disk reserve.
FormOptions fileFormOptions(std::string spillDir, const ServerLimits& limits);

// File content kept in memory, in blocks that never move once written: growing copies nothing,
// and what the blocks take from the allocator is what `reserved()` says, which the process's form
// memory counts (a string that doubles as it grows takes up to twice what it holds).
class HeldBytes {
 public:
  HeldBytes() = default;
  HeldBytes(const HeldBytes& other);
  HeldBytes& operator=(const HeldBytes& other) {
    if (this != &other) *this = HeldBytes(other);
    return *this;
  }
  HeldBytes(HeldBytes&&) noexcept = default;
  HeldBytes& operator=(HeldBytes&&) noexcept = default;

  std::uint64_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::uint64_t reserved() const { return reserved_; }
  // What append(bytes) would add to reserved().
  std::uint64_t growthFor(std::size_t bytes) const;
  void append(std::string_view bytes);
  // Up to into.size() bytes from `offset`; 0 at the end.
  std::size_t readAt(std::uint64_t offset, std::span<char> into) const;
  // Hands each block's bytes to `out` in order; stops at the first error and returns it.
  template <class Out>
  auto eachBlock(Out&& out) const -> decltype(out(std::string_view{})) {
    for (const auto& block : blocks_)
      if (auto ec = out(std::string_view(block.data.get(), block.used))) return ec;
    return {};
  }
  // Frees every block.
  void clear();

 private:
  struct Block {
    std::unique_ptr<char[]> data;
    std::size_t capacity = 0;
    std::size_t used = 0;
    std::uint64_t start = 0;  // offset of its first byte in the content
  };
  std::size_t nextBlockFor(std::size_t bytes) const;

  std::vector<Block> blocks_;
  std::uint64_t size_ = 0;
  std::uint64_t reserved_ = 0;
};

// One file part of a multipart body.
struct FormFile {
  std::string fieldName, fileName, contentType;
  std::uint64_t size = 0;
  HeldBytes memory;                         // the content, when it fitted in the memory budget
  std::shared_ptr<core::UniqueFd> spilled;  // else an unnamed file holding the content
  bool linkable = false;  // `spilled` is an O_TMPFILE, which linkat() can give a name
  // Set when the content could not be kept (the disk is full, or spilling stopped short of its
  // reserve): the part was read to its end and dropped, and every read reports this error, so
  // that a handler storing the file fails as a write would.
  error_code lost;

  bool inMemory() const { return !spilled; }
  // Up to into.size() bytes of the content from `offset`; 0 at the end.
  std::expected<std::size_t, error_code> readAt(std::uint64_t offset, std::span<char> into) const;
};

class Form {
 public:
  // The first value of the field, "" when absent.
  std::string value(std::string_view name) const;
  // The first file part of that field, or nullptr.
  const FormFile* file(std::string_view name) const;
  // The body was meant to be read as a form but was unreadable, too large or cut short; its
  // values and files are then left out and only the query's remain.
  bool bodyFailed() const { return bodyFailed_; }

  const std::vector<std::pair<std::string, std::string>>& values() const { return values_; }
  const std::vector<FormFile>& files() const { return files_; }

  void addValue(std::string name, std::string value) {
    values_.emplace_back(std::move(name), std::move(value));
  }
  void addFile(FormFile file) { files_.push_back(std::move(file)); }
  void setBodyFailed() { bodyFailed_ = true; }
  // The share of the process's form memory that this form's values and files hold.
  void holdMemory(MemoryLease lease) { memory_ = std::move(lease); }

 private:
  std::vector<std::pair<std::string, std::string>> values_;
  std::vector<FormFile> files_;
  bool bodyFailed_ = false;
  MemoryLease memory_;
};

// Adds the pairs of an "a=1&b=2" text in order; a pair that fails to unescape is skipped.
void addUrlEncoded(Form& form, std::string_view text);

// Reads the request's form once: a URL-encoded body (POST only), then the query, then a
// multipart/form-data body (any method). Later calls return the same Form whatever the options.
// A body refused for its size or for lack of memory yields a form without any values (the query's
// neither, so that nothing acts on half a request), marked failed, and the request's refusal
// (Exchange::refuse) is set.
// Pass the options as a named value: GCC 12 mishandles temporaries made inside a co_await.
asio::awaitable<std::shared_ptr<Form>> readForm(Exchange& ex, const FormOptions& options);

// The query values alone, leaving the body untouched (and the request's form unread).
std::shared_ptr<Form> queryOnlyForm(const Exchange& ex);

}  // namespace vexo::http
