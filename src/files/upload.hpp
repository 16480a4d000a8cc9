#pragma once
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "core/unique_fd.hpp"
#include "http/exchange.hpp"
#include "http/form_reader.hpp"

// Storing an uploaded file in the shared tree.
namespace vexo::files {

namespace asio = boost::asio;

// The name a file is stored under: the text after the last "/" or "\" of the name the client
// sent, so that directories in it are never used.
std::string storedName(std::string_view fileName);

// Moves `from` to `to` in the directory `dir` without ever replacing an entry: EEXIST when `to`
// is taken.
std::expected<void, std::error_code> renameWithoutReplacing(int dir, const std::string& from,
                                                            const std::string& to);

enum class Placement { Stored, NameTaken, OpenFailed, WriteFailed };

struct PlaceResult {
  Placement outcome = Placement::Stored;
  std::error_code error;  // why it failed, for the log line
};

// Puts the content of `file` under `name` (a plain name) in the directory `dir`. The content is
// complete before the name appears, and an existing entry is never replaced: a name taken
// meanwhile gives NameTaken, and nothing is left behind on any failure. A spilled part on the
// target's file system is linked into place as it is; otherwise it is copied once. File systems
// without unnamed files or hard links (FAT, exFAT) get a hidden name that is renamed at the end.
PlaceResult placeFile(const http::FormFile& file, int dir, const std::string& name);

// A hidden file beside its target in the directory `dir`, written while its content arrives and
// given its name only once complete, as uploads are on file systems without unnamed files: a
// name never shows a partial file, and the stale-upload sweep knows it is being written. Removed
// on destruction unless placed.
class HiddenUpload {
 public:
  static std::expected<HiddenUpload, std::error_code> create(core::UniqueFd dir);
  HiddenUpload(HiddenUpload&&) noexcept;
  HiddenUpload& operator=(HiddenUpload&&) = delete;
  ~HiddenUpload();

  int fd() const;
  // Closes the file and renames it to `name`, replacing a file of that name.
  std::expected<void, std::error_code> replace(const std::string& name);

 private:
  struct State;
  explicit HiddenUpload(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// POST /upload (folder, file): stores every file part "file" in the folder; 201 when all are
// stored. A name that is taken (or given twice) refuses the request before anything is stored.
asio::awaitable<void> upload(http::Exchange& ex);

}  // namespace vexo::files
