#pragma once
#include <atomic>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "dav/request_bodies.hpp"

// Properties that clients set with PROPPATCH and that the file system has no place for. They
// are kept in memory for the life of the process, keyed like locks ("/a/b"), and follow their
// resource through MOVE and COPY and go with it on DELETE.
namespace vexo::dav {

// All values together, with their names, stay below this.
inline constexpr std::size_t kMaxDeadPropertyBytes = 16 << 20;

using PropertyValues = std::map<PropertyName, std::string>;

class DeadProperties {
 public:
  PropertyValues get(std::string_view key);
  // Applies all of `changes` in order, or none when they would pass kMaxDeadPropertyBytes.
  bool apply(std::string_view key, const std::vector<PropertyChange>& changes);
  void copyTree(std::string_view from, std::string_view to);
  void moveTree(std::string_view from, std::string_view to);
  void removeTree(std::string_view key);

 private:
  static std::size_t sizeOf(const PropertyValues& values);
  void removeLocked(std::string_view key);

  std::mutex mutex_;
  std::map<std::string, PropertyValues, std::less<>> byResource_;
  std::size_t bytes_ = 0;
  std::atomic<bool> empty_{true};  // read without the mutex, as LockStore's count
};

DeadProperties& deadProperties();

}  // namespace vexo::dav
