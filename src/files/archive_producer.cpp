#include "files/archive_producer.hpp"

#include <exception>

#include "core/settings.hpp"
#include "files/archive_pools.hpp"
#include "files/log_line.hpp"

namespace vexo::files {

namespace {

// Compressed on the running server's compressing threads, or all on the calling thread where
// VEXO_ZIP_SERIAL is set (the way of older versions, kept to compare).
ZipOutcome createZipImpl(const std::string& srcDir, int fd, const std::string& tempDir,
                         const ZipHooks& hooks, const TopFilter& keepTop) {
  ZipOptions options;
  options.spillDir = tempDir;
  options.keepTop = keepTop;
  if (auto* pools = ArchivePools::running(); pools && !settings().serialZip)
    options.deflaters = &pools->deflaters();
  return zipTree(srcDir, fd, hooks, options);
}

}  // namespace

ZipOutcome createZip(const std::string& srcDir, int fd, const std::string& tempDir,
                     CompletionQueue& done, const ZipHooks& hooks, const TopFilter& keepTop) {
  ZipOutcome outcome;
  try {
    outcome = createZipImpl(srcDir, fd, tempDir, hooks, keepTop);
    if (outcome.error) logDownload("create zip fail: '" + outcome.error.message() + "'");
  } catch (const std::exception& e) {
    logDownload(std::string("create zip fail: '") + e.what() + "'");
    outcome.archiveFailed = true;
  }
  // Only after the last write: a reader that sees this value and then finds nothing more to
  // read has reached the true end.
  done.tryPut(outcome.archiveFailed);
  return outcome;
}

void startProducer(ArchivePools& pools, std::string client, std::shared_ptr<GrowingArchive> archive,
                   boost::asio::any_io_executor reader, std::string srcDir, core::UniqueFd fd,
                   std::string tempDir, TopFilter keepTop) {
  auto file = std::make_shared<core::UniqueFd>(std::move(fd));
  pools.producers().post(client, [&pools, archive, reader, src = std::move(srcDir), file,
                                  tempDir = std::move(tempDir), keepTop = std::move(keepTop)] {
    if (!archive->cancel) {
      BuildTurn turn(pools.turns());
      ZipHooks hooks;
      hooks.cancel = &archive->cancel;
      hooks.onWrite = [&](std::uint64_t inFile) {
        archive->written = inFile;
        if (archive->wanted.exchange(false)) wake(archive, reader);
      };
      hooks.waitForRoom = [&] { return archive->waitForRoom(file->get(), &turn); };
      createZip(src, file->get(), tempDir, archive->done, hooks, keepTop);
    } else {
      archive->done.tryPut(false);
    }
    file->reset();
    wake(archive, reader);
  });
}

}  // namespace vexo::files
