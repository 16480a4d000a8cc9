#pragma once
#include <cstdint>
#include <ctime>
#include <expected>
#include <string>
#include <system_error>

#include "files/share_dir.hpp"

// The file-system side of WebDAV: what PROPFIND reports of an entry, and the changes. Reading
// follows the owner's links as the file server does; every change is resolved beneath the shared
// directory opened for changes (files::ShareDir), never through a link. All of it blocks: it runs
// on the file-work pool.
namespace vexo::dav {

using files::Segments;

struct EntryInfo {
  bool isDir = false;
  std::uint64_t size = 0;
  struct timespec modified {};
  struct timespec created {};  // the birth time where the file system keeps one, else modified
  std::uint64_t inode = 0;
};

// The entry at `path` inside the shared directory `root`, links followed.
std::expected<EntryInfo, std::error_code> statEntry(const std::string& root, const Segments& path);

// The entry `name` in the directory open at `dir`, links followed (one that leads nowhere is
// described as itself).
std::expected<EntryInfo, std::error_code> statEntryAt(int dir, const std::string& name);

// A strong entity tag that changes whenever the content may have: inode, size and modification
// time to the nanosecond, quoted.
std::string entityTag(const EntryInfo& info);
void appendEntityTag(std::string& out, const EntryInfo& info);

// Creates the directory `path`; its parent must exist (ENOENT otherwise), the name must be free
// (EEXIST otherwise).
std::expected<void, std::error_code> makeCollection(const std::string& root, const Segments& path);

// Removes `path` with everything below it.
std::expected<void, std::error_code> removeEntry(const std::string& root, const Segments& path);

// Copies `from` to the free name `to`: a file with its content, a directory with its members when
// `deep`, else empty. Links inside a copied tree are left out: a copy never makes one. Hidden
// names are left out too.
std::expected<void, std::error_code> copyEntry(const std::string& root, const Segments& from,
                                               const Segments& to, bool deep);

// Renames `from` to the free name `to` (both inside the share; never across file systems, since
// a share is one tree).
std::expected<void, std::error_code> moveEntry(const std::string& root, const Segments& from,
                                               const Segments& to);

}  // namespace vexo::dav
