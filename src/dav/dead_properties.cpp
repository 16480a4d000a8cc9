/*
 * Keeps client-set properties in one ordered map from resource key to values. The tree operations
 * start at the lower bound of a key, since its descendants sort after it, and walk on while the
 * prefix matches. One mutex guards the map and bytes_, the running total that apply and copyTree
 * check before they add. While nothing is stored, empty_ lets a read return without the mutex.
 */
#include "dav/dead_properties.hpp"

#include "dav/lock_store.hpp"

namespace vexo::dav {

std::size_t DeadProperties::sizeOf(const PropertyValues& values) {
  std::size_t size = 0;
  for (const auto& [name, value] : values) size += name.ns.size() + name.name.size() + value.size();
  return size;
}

PropertyValues DeadProperties::get(std::string_view key) {
  if (empty_) return {};
  std::lock_guard guard(mutex_);
  auto it = byResource_.find(key);
  return it == byResource_.end() ? PropertyValues{} : it->second;
}

bool DeadProperties::apply(std::string_view key, const std::vector<PropertyChange>& changes) {
  std::lock_guard guard(mutex_);
  auto it = byResource_.find(key);
  // The changes go to a copy, so a refusal leaves the stored values as they were.
  PropertyValues values = it == byResource_.end() ? PropertyValues{} : it->second;
  std::size_t before = sizeOf(values);
  for (const auto& change : changes) {
    if (change.remove) {
      values.erase(change.name);
    } else {
      values[change.name] = change.value;
    }
  }
  std::size_t after = sizeOf(values);
  // With 100 bytes held, 30 of them here before and 50 after, the new total is 120. A total equal
  // to the bound is still accepted.
  if (bytes_ - before + after > kMaxDeadPropertyBytes) return false;
  bytes_ = bytes_ - before + after;
  // A resource left without values loses its entry, so an empty map means no properties at all.
  if (values.empty()) {
    if (it != byResource_.end()) byResource_.erase(it);
  } else {
    byResource_[std::string(key)] = std::move(values);
  }
  empty_ = byResource_.empty();
  return true;
}

// The caller must hold mutex_; empty_ is not updated here.
void DeadProperties::removeLocked(std::string_view key) {
  for (auto it = byResource_.lower_bound(key); it != byResource_.end();) {
    if (!isWithin(it->first, key)) {
      // For "/a", the key "/a-b" sorts between "/a" and "/a/b" because '-' precedes '/'. It has to
      // be stepped over, not taken as the end of the tree.
      if (!it->first.starts_with(key)) break;
      ++it;
      continue;
    }
    bytes_ -= sizeOf(it->second);
    it = byResource_.erase(it);
  }
}

void DeadProperties::copyTree(std::string_view from, std::string_view to) {
  std::lock_guard guard(mutex_);
  removeLocked(to);
  // Gathered first, since inserting during the walk could put new keys in its path when the target
  // lies below the source.
  std::vector<std::pair<std::string, PropertyValues>> copies;
  std::size_t added = 0;
  for (auto it = byResource_.lower_bound(from); it != byResource_.end(); ++it) {
    if (!isWithin(it->first, from)) {
      if (!it->first.starts_with(from)) break;
      continue;
    }
    added += sizeOf(it->second);
    copies.emplace_back(std::string(to) + it->first.substr(from.size()), it->second);
  }
  // Past the bound a copy goes without its properties, as a copy to another server might.
  if (bytes_ + added > kMaxDeadPropertyBytes) return;
  bytes_ += added;
  for (auto& [key, values] : copies) byResource_[key] = std::move(values);
  empty_ = byResource_.empty();
}

void DeadProperties::moveTree(std::string_view from, std::string_view to) {
  std::lock_guard guard(mutex_);
  removeLocked(to);
  std::vector<std::pair<std::string, PropertyValues>> moved;
  for (auto it = byResource_.lower_bound(from); it != byResource_.end();) {
    if (!isWithin(it->first, from)) {
      if (!it->first.starts_with(from)) break;
      ++it;
      continue;
    }
    moved.emplace_back(std::string(to) + it->first.substr(from.size()), std::move(it->second));
    it = byResource_.erase(it);
  }
  // bytes_ stays as it is: resource keys are not counted, and removeLocked has already discounted
  // what was at the target.
  for (auto& [key, values] : moved) byResource_[key] = std::move(values);
  empty_ = byResource_.empty();
}

void DeadProperties::removeTree(std::string_view key) {
  std::lock_guard guard(mutex_);
  removeLocked(key);
  empty_ = byResource_.empty();
}

DeadProperties& deadProperties() {
  static DeadProperties store;
  return store;
}

}  // namespace vexo::dav
