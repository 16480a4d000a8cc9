#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

// The hidden files that uploads are written to on file systems without unnamed files: which of
// them this process is writing, and the removal of those a killed process left behind.
namespace vexo::files {

// Marks the hidden upload file `name` in the directory `dir` as being written by this process,
// from construction to destruction.
class LiveUpload {
 public:
  LiveUpload(int dir, std::string name);
  ~LiveUpload();
  LiveUpload(const LiveUpload&) = delete;
  LiveUpload& operator=(const LiveUpload&) = delete;

 private:
  std::string key_;
};

// Removes from the directory `dir` the hidden upload files (".vexo-upload-...") that are older
// than limits::kStaleUploadAge and not being written by this process; at most once per
// limits::kStaleSweepInterval for one directory, unless `always`. Best effort: failures are
// ignored.
void removeStaleUploads(int dir, bool always = false);

// The hidden file that holds what arrived of a resumable upload: ".vexo-resumable-", its expiry
// (Unix seconds), "-" and its id. The expiry in the name lets a sweep judge it without any state.
std::string resumablePartName(std::int64_t expires, std::string_view id);

// Removes from the directory `dir` the partial resumable uploads whose expiry has passed and
// that no request is writing (it holds the file's advisory lock); at most once per `interval`
// for one directory. Best effort: failures are ignored.
void removeExpiredResumables(int dir, std::chrono::milliseconds interval);

// The same in the directory `root` and in every directory below it, entering no symbolic link,
// whenever they were last swept; returns early once `stop` is set. Blocking: a walk of the tree.
void removeExpiredResumablesBelow(const std::string& root, const std::atomic<bool>& stop);

}  // namespace vexo::files
