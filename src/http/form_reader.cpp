#include "http/form_reader.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "core/posix_io.hpp"
#include "core/text.hpp"
#include "core/url_text.hpp"
#include "http/header_text.hpp"
#include "http/multipart.hpp"
#include "http/stock_answers.hpp"

namespace vexo::http {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;  // the one body buffer of a request
// When the process's form memory is spoken for, bodies are read in small pieces instead.
constexpr std::size_t kSmallReadChunk = 4 * 1024;

// "Type/Sub; params" → "type/sub".
std::string mediaType(std::string_view contentType) {
  return core::lowerAscii(trimOws(contentType.substr(0, contentType.find(';'))));
}

// Only an unnamed (O_TMPFILE) file can be given a name later.
bool isTmpFile(int fd) {
  return core::isUnnamed(fd);
}

// Writes spilled content unless that would leave less than `reserve` free on the file system:
// uploads must not fill the disk that the machine and the other uploads need.
error_code spillWrite(int fd, std::string_view data, std::uint64_t reserve) {
  if (auto free = core::freeSpace(fd)) {
    if (*free < reserve || *free - reserve < data.size()) return errnoCode(ENOSPC);
  }
  auto written = core::writeAll(fd, data);
  return written ? error_code{} : fromCore(written.error());
}

enum class Refusal { None, TooLarge, NoMemory };

// The answer to a body refused unread.
void refuseBody(Exchange& ex, Refusal why) {
  if (why == Refusal::TooLarge) {
    ex.refuse(stock::payloadTooLarge);
  } else {
    ex.refuse(stock::serviceUnavailable);
    ex.refusal()->set(bhttp::field::retry_after, "5");
  }
}

// Collects the parts of a multipart body within the memory budgets, spilling file parts that do
// not fit into unnamed files.
class FormCollector final : public MultipartSink {
 public:
  FormCollector(const FormOptions& options, MemoryLease& lease)
      : memoryLeft_(options.memoryBudget),
        valueLeft_(options.memoryBudget +
                   std::min(options.extraValueBytes, UINT64_MAX - options.memoryBudget)),
        spillDir_(options.spillDir),
        diskReserve_(options.diskReserve),
        lease_(lease) {}

  bool beginPart(PartHead head) override {
    if (head.name.empty()) {
      kind_ = Kind::Skip;
    } else if (head.fileName && !head.fileName->empty()) {
      // An empty file name is what browsers send for a file field left empty: a plain value.
      kind_ = Kind::File;
      file_ = FormFile{};
      file_.fieldName = std::move(head.name);
      file_.fileName = std::move(*head.fileName);
      file_.contentType = std::move(head.contentType);
    } else {
      kind_ = Kind::Value;
      valueName_ = std::move(head.name);
      valueText_.clear();
    }
    return true;
  }

  bool partData(std::string_view bytes) override {
    switch (kind_) {
      case Kind::Skip:
        return true;
      case Kind::Value:
        if (bytes.size() > valueLeft_) return false;
        if (!lease_.holdAtLeast(lease_.held() + bytes.size())) {
          refusal = Refusal::NoMemory;
          return false;
        }
        valueLeft_ -= bytes.size();
        valueText_.append(bytes);
        return true;
      case Kind::File:
        return fileData(bytes);
    }
    return false;
  }

  bool endPart() override {
    if (kind_ == Kind::Value) values.emplace_back(std::move(valueName_), std::move(valueText_));
    if (kind_ == Kind::File) files.push_back(std::move(file_));
    kind_ = Kind::Skip;
    return true;
  }

  std::vector<std::pair<std::string, std::string>> values;
  std::vector<FormFile> files;
  Refusal refusal = Refusal::None;

 private:
  enum class Kind { Skip, Value, File };

  bool fileData(std::string_view bytes) {
    file_.size += bytes.size();
    if (file_.lost) return true;  // the rest of a part that could not be kept is dropped
    if (file_.spilled) {
      if (auto ec = spillWrite(file_.spilled->get(), bytes, diskReserve_)) lose(ec);
      return true;
    }
    // The request's budget counts the content; the process's, what holding it takes.
    if (bytes.size() <= memoryLeft_ && bytes.size() <= valueLeft_ &&
        lease_.holdAtLeast(lease_.held() + file_.memory.growthFor(bytes.size()))) {
      memoryLeft_ -= bytes.size();
      valueLeft_ -= bytes.size();
      file_.memory.append(bytes);
      return true;
    }
    // The part no longer fits: all of it, what was kept so far included, goes to a file.
    auto spill = openSpill();
    if (!spill) {
      lose(fromCore(spill.error()));
      return true;
    }
    file_.linkable = isTmpFile(spill->get());
    file_.spilled = std::make_shared<core::UniqueFd>(std::move(*spill));
    error_code ec = file_.memory.eachBlock([&](std::string_view block) {
      return spillWrite(file_.spilled->get(), block, diskReserve_);
    });
    if (!ec) ec = spillWrite(file_.spilled->get(), bytes, diskReserve_);
    dropMemory();
    if (ec) lose(ec);
    return true;
  }

  // An unnamed file in the spill directory; where its file system has none, a file in the
  // temporary directory, which may need a name for a moment there.
  std::expected<core::UniqueFd, std::error_code> openSpill() const {
    if (!spillDir_.empty()) {
      auto dir = core::openAt(core::kCurrentDir, spillDir_,
                              core::open_flags::kBase | core::open_flags::kDirectory);
      auto fd = dir ? core::openUnnamedAt(dir->get(), true, 0600) : std::move(dir);
      if (fd) return fd;
      if (fd.error() != std::errc::operation_not_supported &&
          fd.error() != std::errc::is_a_directory && fd.error() != std::errc::invalid_argument)
        return fd;
    }
    return core::openUnnamedFile(core::temporaryDirectory(), "vexo-upload-");
  }

  // Frees what the current file part holds in memory and gives it back to the budgets.
  void dropMemory() {
    memoryLeft_ += file_.memory.size();
    valueLeft_ += file_.memory.size();
    lease_.shrinkTo(lease_.held() - file_.memory.reserved());
    file_.memory.clear();
  }

  // Drops what was kept of the current file part; its readers will see `error`.
  void lose(error_code error) {
    if (!error) error = errnoCode(EIO);
    dropMemory();
    file_.spilled.reset();
    file_.linkable = false;
    file_.lost = error;
  }

  std::uint64_t memoryLeft_;
  std::uint64_t valueLeft_;
  std::string spillDir_;
  std::uint64_t diskReserve_;
  MemoryLease& lease_;
  Kind kind_ = Kind::Skip;
  std::string valueName_, valueText_;
  FormFile file_;
};

// The declared Content-Length, if any.
std::optional<std::uint64_t> declaredLength(const Exchange& ex) {
  auto declared = ex.header("Content-Length");
  std::uint64_t length = 0;
  auto [end, ec] = std::from_chars(declared.data(), declared.data() + declared.size(), length);
  if (declared.empty() || ec != std::errc{} || end != declared.data() + declared.size())
    return std::nullopt;
  return length;
}

// The whole URL-encoded body, or nullopt when it is unreadable, larger than the limit or
// refused.
asio::awaitable<std::optional<std::string>> readUrlEncodedBody(Exchange& ex,
                                                               const FormOptions& options,
                                                               std::span<char> chunk,
                                                               MemoryLease& lease,
                                                               Refusal& refusal) {
  if (auto length = declaredLength(ex); length && *length > limits::kMaxUrlEncodedBytes)
    co_return std::nullopt;  // refused before the client is asked to send it
  std::string body;
  for (;;) {
    auto got = co_await ex.readBody(chunk);
    if (!got) co_return std::nullopt;
    if (*got == 0) co_return body;
    if (body.size() + *got > options.maxBodyBytes) {
      refusal = Refusal::TooLarge;
      co_return std::nullopt;
    }
    if (body.size() + *got > limits::kMaxUrlEncodedBytes) co_return std::nullopt;
    if (!lease.holdAtLeast(body.size() + *got)) {
      refusal = Refusal::NoMemory;
      co_return std::nullopt;
    }
    body.append(chunk.data(), *got);
  }
}

// Streams a multipart body through the parser; false when it is not a readable form or was
// refused.
asio::awaitable<bool> readMultipartBody(Exchange& ex, const FormOptions& options,
                                        std::span<char> chunk, Form& form, MemoryLease& lease,
                                        Refusal& refusal) {
  auto type = parseHeaderValue(ex.header("Content-Type"));
  auto boundary = type ? type->param("boundary") : std::nullopt;
  if (!boundary || !isValidBoundary(*boundary)) co_return false;
  FormCollector collector(options, lease);
  MultipartParser parser(*boundary, collector);
  parser.reserveFor(chunk.size());
  std::uint64_t total = 0;
  while (!parser.complete()) {
    auto got = co_await ex.readBody(chunk);
    if (!got) co_return false;
    if (*got == 0) break;
    total += *got;
    if (total > options.maxBodyBytes) {
      refusal = Refusal::TooLarge;
      co_return false;
    }
    if (!parser.feed(std::string_view(chunk.data(), *got))) {
      refusal = collector.refusal;
      co_return false;
    }
  }
  if (!parser.finish()) co_return false;
  for (auto& [name, value] : collector.values) form.addValue(std::move(name), std::move(value));
  for (auto& file : collector.files) form.addFile(std::move(file));
  co_return true;
}

}  // namespace

FormOptions fileFormOptions(std::string spillDir, const ServerLimits& limits) {
  FormOptions options;
  options.spillDir = std::move(spillDir);
  options.diskReserve = limits.diskReserve;
  options.maxBodyBytes = kNoBodyLimit;
  return options;
}

std::expected<std::size_t, error_code> FormFile::readAt(std::uint64_t offset,
                                                        std::span<char> into) const {
  if (lost) return std::unexpected(lost);
  if (!spilled) return memory.readAt(offset, into);
  auto got = core::readAt(spilled->get(), into, offset);
  if (!got) return std::unexpected(fromCore(got.error()));
  return *got;
}

std::size_t HeldBytes::nextBlockFor(std::size_t bytes) const {
  // Blocks grow with the content, so that a small file takes little and a large one few blocks;
  // a piece larger than the largest block gets a block of its own size.
  constexpr std::size_t kLargestBlock = kLargeAllocationBytes * 2;
  return std::max<std::size_t>(bytes, std::min<std::uint64_t>(size_, kLargestBlock));
}

HeldBytes::HeldBytes(const HeldBytes& other) : size_(other.size_), reserved_(other.reserved_) {
  blocks_.reserve(other.blocks_.size());
  for (const auto& block : other.blocks_) {
    Block copy{std::make_unique_for_overwrite<char[]>(block.capacity), block.capacity, block.used,
               block.start};
    std::memcpy(copy.data.get(), block.data.get(), block.used);
    blocks_.push_back(std::move(copy));
  }
}

std::uint64_t HeldBytes::growthFor(std::size_t bytes) const {
  std::size_t room = blocks_.empty() ? 0 : blocks_.back().capacity - blocks_.back().used;
  return bytes <= room ? 0 : nextBlockFor(bytes - room);
}

void HeldBytes::append(std::string_view bytes) {
  const std::uint64_t growth = growthFor(bytes.size());
  if (!blocks_.empty()) {
    auto& last = blocks_.back();
    std::size_t take = std::min(bytes.size(), last.capacity - last.used);
    std::memcpy(last.data.get() + last.used, bytes.data(), take);
    last.used += take;
    size_ += take;
    bytes.remove_prefix(take);
  }
  if (bytes.empty()) return;
  auto capacity = static_cast<std::size_t>(growth);
  Block block{std::make_unique_for_overwrite<char[]>(capacity), capacity, bytes.size(), size_};
  std::memcpy(block.data.get(), bytes.data(), bytes.size());
  blocks_.push_back(std::move(block));
  size_ += bytes.size();
  reserved_ += capacity;
}

std::size_t HeldBytes::readAt(std::uint64_t offset, std::span<char> into) const {
  // The first block that ends after `offset`.
  auto it =
      std::upper_bound(blocks_.begin(), blocks_.end(), offset,
                       [](std::uint64_t at, const Block& b) { return at < b.start + b.used; });
  std::size_t done = 0;
  for (; it != blocks_.end() && done < into.size(); ++it) {
    std::uint64_t from = offset + done - it->start;
    std::size_t n = std::min<std::uint64_t>(into.size() - done, it->used - from);
    std::memcpy(into.data() + done, it->data.get() + from, n);
    done += n;
  }
  return done;
}

void HeldBytes::clear() {
  std::vector<Block>().swap(blocks_);
  size_ = reserved_ = 0;
}

std::string Form::value(std::string_view name) const {
  for (const auto& [key, value] : values_)
    if (key == name) return value;
  return {};
}

const FormFile* Form::file(std::string_view name) const {
  for (const auto& file : files_)
    if (file.fieldName == name) return &file;
  return nullptr;
}

void addUrlEncoded(Form& form, std::string_view text) {
  while (!text.empty()) {
    auto amp = text.find('&');
    auto pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto key = core::queryUnescape(pair.substr(0, eq));
    auto value = core::queryUnescape(eq == std::string_view::npos ? std::string_view{}
                                                                  : pair.substr(eq + 1));
    if (key && value) form.addValue(std::move(*key), std::move(*value));
  }
}

asio::awaitable<std::shared_ptr<Form>> readForm(Exchange& ex, const FormOptions& options) {
  if (auto& slot = ex.formSlot()) co_return slot;
  auto form = std::make_shared<Form>();
  auto type = mediaType(ex.header("Content-Type"));
  using bhttp::verb;
  const bool urlEncoded = type == "application/x-www-form-urlencoded" && ex.method() == verb::post;
  const bool multipart = type == "multipart/form-data";

  // A large read chunk counts with the multipart parser's buffer, which holds a chunk too.
  MemoryLease chunkLease(*options.memory);
  const std::size_t chunkSize =
      chunkLease.holdAtLeast(kReadChunk + (multipart ? MultipartParser::bufferFor(kReadChunk) : 0))
          ? kReadChunk
          : kSmallReadChunk;
  auto buffer = std::make_unique_for_overwrite<char[]>(chunkSize);
  std::span<char> chunk(buffer.get(), chunkSize);
  MemoryLease lease(*options.memory);
  Refusal refusal = Refusal::None;
  if (auto length = declaredLength(ex);
      (urlEncoded || multipart) && length && *length > options.maxBodyBytes) {
    refusal = Refusal::TooLarge;  // before the client is asked to send it
  } else {
    if (urlEncoded) {
      if (auto body = co_await readUrlEncodedBody(ex, options, chunk, lease, refusal))
        addUrlEncoded(*form, *body);
      else
        form->setBodyFailed();
    }
    addUrlEncoded(*form, ex.rawQuery());
    if (multipart && refusal == Refusal::None &&
        !co_await readMultipartBody(ex, options, chunk, *form, lease, refusal))
      form->setBodyFailed();
  }
  if (refusal != Refusal::None) {
    form = std::make_shared<Form>();
    form->setBodyFailed();
    refuseBody(ex, refusal);
  } else {
    form->holdMemory(std::move(lease));
  }

  ex.formSlot() = form;
  co_return form;
}

std::shared_ptr<Form> queryOnlyForm(const Exchange& ex) {
  auto form = std::make_shared<Form>();
  addUrlEncoded(*form, ex.rawQuery());
  return form;
}

}  // namespace vexo::http
