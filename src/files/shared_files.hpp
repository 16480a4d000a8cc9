#pragma once
#include <memory>

#include "http/file_system.hpp"

// The shared directory as the file server under /shared sees it.
namespace vexo::files {

// `inner` without the hidden names (core/hidden_names.hpp): a path through one does not exist,
// and directory lists leave them out.
std::shared_ptr<const http::FileSystem> withoutHiddenNames(
    std::shared_ptr<const http::FileSystem> inner);

}  // namespace vexo::files
