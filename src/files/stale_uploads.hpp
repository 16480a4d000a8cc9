#pragma once
#include <string>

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

}  // namespace vexo::files
