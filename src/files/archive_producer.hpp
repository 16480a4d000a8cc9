#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/unique_fd.hpp"
#include "files/growing_archive.hpp"
#include "files/tree_zipper.hpp"

// The producer of a directory download: packs the tree into the temporary archive on the
// producers' pool and reports its progress to the request's coroutine.
namespace vexo::files {

class ArchivePools;

// Which entries directly below the packed directory go into the archive; all when empty.
using TopFilter = std::function<bool(std::string_view name)>;

// Packs srcDir into the archive file `fd`, logs a line when that failed, then puts the completion
// value into `done`: whether the archive could not be written whole.
ZipOutcome createZip(const std::string& srcDir, int fd, const std::string& tempDir,
                     CompletionQueue& done, const ZipHooks& hooks = {},
                     const TopFilter& keepTop = {});

// Queues the packing of srcDir into `fd` (the producer's own descriptor, closed when it is done)
// on the producers of `pools`, as a job of `client`. It packs while it holds a turn to build. Its
// writes and its end wake the reader on `reader`. Throws std::exception when the task cannot be
// queued.
void startProducer(ArchivePools& pools, std::string client, std::shared_ptr<GrowingArchive> archive,
                   boost::asio::any_io_executor reader, std::string srcDir, core::UniqueFd fd,
                   std::string tempDir, TopFilter keepTop = {});

}  // namespace vexo::files
