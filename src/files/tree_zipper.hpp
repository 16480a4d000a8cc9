#pragma once
#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <system_error>

#include "files/zip_writer.hpp"

// Packing a directory tree into a ZIP archive written strictly forward to a file.
namespace vexo::http {
class BlockingPool;
}  // namespace vexo::http

namespace vexo::files {

// How the packing talks to whoever reads the archive while it grows.
struct ZipHooks {
  ZipWriter::OnWrite onWrite;  // more of the archive reached the file
  // Runs before each piece of the archive is written and may wait there (the reader is far
  // behind); false stops the packing.
  std::function<bool()> waitForRoom;
  const std::atomic<bool>* cancel = nullptr;  // the reader is gone: stop early
};

struct ZipOptions {
  // Compresses the files' pieces in parallel. Without it every entry is one Deflate stream
  // compressed on the calling thread.
  http::BlockingPool* deflaters = nullptr;
  std::size_t chunkSize = 128 * 1024;  // the pieces a large file is cut into
  std::size_t chunksInFlight = 16;     // pieces read and not yet written, at most
  std::string spillDir = "/tmp";       // for a central directory too large to keep in memory
  // Which entries directly below srcDir are packed, with everything below them; all without it.
  std::function<bool(std::string_view name)> keepTop;
};

struct ZipOutcome {
  std::error_code error;       // the first failure, if any
  bool archiveFailed = false;  // the archive itself could not be written: it is not whole
};

// Writes to `fd` an archive with an entry for everything below srcDir, in the walk order of
// TreeWalk (hidden names left out); a symbolic link is stored as a link, its target as data.
// Entries that cannot be examined and special files are left out. A file that cannot be opened, or
// an entry that cannot be started, ends the walk and the archive is closed with the entries before
// it; a read failure ends that entry with what was read. Either is reported in the outcome with a
// whole archive.
ZipOutcome zipTree(const std::string& srcDir, int fd, const ZipHooks& hooks,
                   const ZipOptions& options);

}  // namespace vexo::files
