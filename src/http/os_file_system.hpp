#pragma once
#include <string>

#include "http/file_system.hpp"

namespace vexo::http {

// The files under one directory of the machine. Symbolic links are followed when opened,
// as common file servers do; listings show links as themselves.
class OsFileSystem final : public FileSystem {
 public:
  explicit OsFileSystem(std::string root);
  std::expected<std::unique_ptr<OpenFile>, FsError> open(std::string_view name) const override;
  const std::string& root() const { return root_; }

 private:
  std::string root_;
  std::string base_;  // the root as paths start with it: "." for none, no final slash
};

}  // namespace vexo::http
