#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vexo {

inline constexpr std::string_view kProgramVersion = "1.0";

// Process-wide settings: written only during start-up, read without locks afterwards. In the
// namespace vexo itself: every layer reads them as settings().
struct Settings {
  std::string sharedDir =
      ".";  // absolute after start-up; the configuration file may set it as written
  std::uint32_t port = 80;
  std::string allowText;   // --allow with every blank removed
  std::string ruleText;    // --rule trimmed
  std::string configFile;  // --file
  std::string makerHost;   // VEXO_MAKER_HOST
  std::string makerContact;
  std::string websiteAddress;  // "http://" + makerHost + "/vexo"
  // VEXO_SHARED_PAGES=trusted: documents of the share run as pages of this site.
  bool trustSharedPages = false;
  // VEXO_ZIP_SERIAL set (and not "0"): directory downloads compress on the producer's thread
  // alone, the way of older versions, kept to compare.
  bool serialZip = false;
};

Settings& settings();

}  // namespace vexo
