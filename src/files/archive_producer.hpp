#pragma once
#include <boost/asio/any_io_executor.hpp>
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

// A log line of the download: "downloadDir | MESSAGE", where other handlers put the time.
void logDownload(std::string_view message);

// Packs srcDir into the archive file `fd`: compressed on the running server's compressing threads,
// or all on the calling thread where VEXO_ZIP_SERIAL is set (the way of older versions, kept to
// compare).
ZipOutcome createZipImpl(const std::string& srcDir, int fd, const std::string& tempDir,
                         const ZipHooks& hooks = {});

// createZipImpl, a log line when it failed, then the completion value into `done`: whether the
// archive could not be written whole.
ZipOutcome createZip(const std::string& srcDir, int fd, const std::string& tempDir,
                     CompletionQueue& done, const ZipHooks& hooks = {});

// Queues the packing of srcDir into `fd` (the producer's own descriptor, closed when it is done)
// on the producers of `pools`. Its writes and its end wake the reader on `reader`. Throws
// std::exception when the task cannot be queued.
void startProducer(ArchivePools& pools, std::shared_ptr<GrowingArchive> archive,
                   boost::asio::any_io_executor reader, std::string srcDir, core::UniqueFd fd,
                   std::string tempDir);

}  // namespace vexo::files
