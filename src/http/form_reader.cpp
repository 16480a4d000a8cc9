#include "http/form_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "http/multipart.hpp"
#include "http/url_text.hpp"

namespace vexo::http {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;  // the one body buffer of a request

// "Type/Sub; params" → "type/sub".
std::string mediaType(std::string_view contentType) {
  auto type = contentType.substr(0, contentType.find(';'));
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  std::string out(type);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

error_code lastError() {
  return error_code(errno, boost::system::system_category());
}

struct SpillFile {
  std::shared_ptr<UniqueFd> fd;
  bool linkable = false;
};

// An unnamed file in `dir`, so that nothing is left behind however the request ends.
std::optional<SpillFile> openSpillFile(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return SpillFile{std::make_shared<UniqueFd>(fd), true};
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return std::nullopt;
  // The file system has no O_TMPFILE: a named file, unlinked at once.
  std::string path = dir;
  if (!path.ends_with('/')) path += '/';
  path += "vexo-upload-XXXXXX";
  fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  ::unlink(path.c_str());
  return SpillFile{std::make_shared<UniqueFd>(fd), false};
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    auto written = ::write(fd, data.data(), data.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Collects the parts of a multipart body within the memory budget, spilling file parts that do
// not fit into unnamed files.
class FormCollector final : public MultipartSink {
 public:
  explicit FormCollector(const FormOptions& options)
      : memoryLeft_(options.memoryBudget),
        valueLeft_(options.memoryBudget +
                   std::min(options.extraValueBytes, UINT64_MAX - options.memoryBudget)),
        spillDir_(options.spillDir) {
    if (spillDir_.empty()) {
      const char* tmp = std::getenv("TMPDIR");
      spillDir_ = tmp && *tmp ? tmp : "/tmp";
    }
  }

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

 private:
  enum class Kind { Skip, Value, File };

  bool fileData(std::string_view bytes) {
    file_.size += bytes.size();
    if (file_.spilled) return writeAll(file_.spilled->get(), bytes);
    if (bytes.size() <= memoryLeft_ && bytes.size() <= valueLeft_) {
      memoryLeft_ -= bytes.size();
      valueLeft_ -= bytes.size();
      file_.memory.append(bytes);
      return true;
    }
    // The part no longer fits: all of it, what was kept so far included, goes to a file.
    auto spill = openSpillFile(spillDir_);
    if (!spill) return false;
    file_.spilled = std::move(spill->fd);
    file_.linkable = spill->linkable;
    memoryLeft_ += file_.memory.size();
    valueLeft_ += file_.memory.size();
    bool written =
        writeAll(file_.spilled->get(), file_.memory) && writeAll(file_.spilled->get(), bytes);
    std::string().swap(file_.memory);
    return written;
  }

  std::uint64_t memoryLeft_;
  std::uint64_t valueLeft_;
  std::string spillDir_;
  Kind kind_ = Kind::Skip;
  std::string valueName_, valueText_;
  FormFile file_;
};

// The whole URL-encoded body, or nullopt when it is unreadable or larger than the limit.
asio::awaitable<std::optional<std::string>> readUrlEncodedBody(Exchange& ex,
                                                               std::span<char> chunk) {
  auto declared = ex.header("Content-Length");
  std::uint64_t length = 0;
  auto [end, ec] = std::from_chars(declared.data(), declared.data() + declared.size(), length);
  if (ec == std::errc{} && end == declared.data() + declared.size() && length > kMaxUrlEncodedBytes)
    co_return std::nullopt;  // refused before the client is asked to send it
  std::string body;
  for (;;) {
    auto got = co_await ex.readBody(chunk);
    if (!got) co_return std::nullopt;
    if (*got == 0) co_return body;
    if (body.size() + *got > kMaxUrlEncodedBytes) co_return std::nullopt;
    body.append(chunk.data(), *got);
  }
}

// Streams a multipart body through the parser; false when it is not a readable form.
asio::awaitable<bool> readMultipartBody(Exchange& ex, const FormOptions& options,
                                        std::span<char> chunk, Form& form) {
  auto type = parseHeaderValue(ex.header("Content-Type"));
  auto boundary = type ? type->param("boundary") : std::nullopt;
  if (!boundary || !isValidBoundary(*boundary)) co_return false;
  FormCollector collector(options);
  MultipartParser parser(*boundary, collector);
  while (!parser.complete()) {
    auto got = co_await ex.readBody(chunk);
    if (!got) co_return false;
    if (*got == 0) break;
    if (!parser.feed(std::string_view(chunk.data(), *got))) co_return false;
  }
  if (!parser.finish()) co_return false;
  for (auto& [name, value] : collector.values) form.addValue(std::move(name), std::move(value));
  for (auto& file : collector.files) form.addFile(std::move(file));
  co_return true;
}

}  // namespace

std::expected<std::size_t, error_code> FormFile::readAt(std::uint64_t offset,
                                                        std::span<char> into) const {
  if (!spilled) {
    if (offset >= memory.size()) return 0;
    std::size_t n = std::min<std::uint64_t>(into.size(), memory.size() - offset);
    std::memcpy(into.data(), memory.data() + offset, n);
    return n;
  }
  for (;;) {
    auto got = ::pread(spilled->get(), into.data(), into.size(), static_cast<off_t>(offset));
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::unexpected(lastError());
  }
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
    auto key = queryUnescape(pair.substr(0, eq));
    auto value =
        queryUnescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (key && value) form.addValue(std::move(*key), std::move(*value));
  }
}

asio::awaitable<std::shared_ptr<Form>> readForm(Exchange& ex, const FormOptions& options) {
  if (auto& slot = ex.formSlot()) co_return slot;
  auto form = std::make_shared<Form>();
  auto type = mediaType(ex.header("Content-Type"));
  auto buffer = std::make_unique_for_overwrite<char[]>(kReadChunk);
  std::span<char> chunk(buffer.get(), kReadChunk);

  using bhttp::verb;
  auto method = ex.method();
  if (type == "application/x-www-form-urlencoded" && method == verb::post) {
    if (auto body = co_await readUrlEncodedBody(ex, chunk))
      addUrlEncoded(*form, *body);
    else
      form->setBodyFailed();
  }
  addUrlEncoded(*form, ex.rawQuery());
  if (type == "multipart/form-data" && !co_await readMultipartBody(ex, options, chunk, *form))
    form->setBodyFailed();

  ex.formSlot() = form;
  co_return form;
}

std::shared_ptr<Form> queryOnlyForm(const Exchange& ex) {
  auto form = std::make_shared<Form>();
  addUrlEncoded(*form, ex.rawQuery());
  return form;
}

}  // namespace vexo::http
