/*
 * Checks that the README states the program's limits with their current values. Each entry of
 * kReadmeWording has its value spelled as the entry asks and put into its sentence, which is then
 * searched for in the README text with blanks and line ends joined into single spaces. A changed
 * limit thus fails the test until the README agrees.
 */
#include "core/limits.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace vexo::limits {
namespace {

std::string shown(const ReadmeWording& wording) {
  static constexpr const char* kWords[] = {"zero", "one",   "two",   "three", "four", "five",
                                           "six",  "seven", "eight", "nine",  "ten"};
  const std::uint64_t value = wording.value;
  std::string out;
  // The bound keeps the index inside kWords; a Word value above ten is written in digits instead.
  if (wording.shown == Shown::Word && value <= 10) {
    out.append(kWords[value]);
  } else if (wording.shown == Shown::Bytes) {
    // Whole mebibytes are whole kibibytes too, so the larger unit is tried first: 2097152 gives "2
    // MiB", 65536 "64 KiB", 1500 "1500 bytes".
    const bool mebibytes = value % (1 << 20) == 0, kibibytes = value % (1 << 10) == 0;
    out.append(std::to_string(mebibytes ? value >> 20 : kibibytes ? value >> 10 : value));
    out.append(mebibytes ? " MiB" : kibibytes ? " KiB" : " bytes");
  } else {
    const std::string digits = std::to_string(value);  // with thousands separated: 1,000
    for (std::size_t i = 0; i < digits.size(); ++i) {
      // For 1000, three digits remain at index 1, which gives "1,000"; i > 0 keeps 100 from
      // starting with a comma.
      if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
      out.push_back(digits[i]);
    }
  }
  return out;
}

// The README as one line: its sentences wrap anywhere.
std::string readmeText() {
  std::ifstream in(VEXO_SOURCE_DIR "/README.md");
  std::ostringstream text;
  text << in.rdbuf();
  std::string joined;
  for (char c : text.str()) {
    bool blank = c == ' ' || c == '\n';
    if (blank && (joined.empty() || joined.back() == ' ')) continue;
    joined += blank ? ' ' : c;
  }
  return joined;
}

TEST(Limits, TheReadmeStatesEveryLimitWithItsValue) {
  const std::string readme = readmeText();
  ASSERT_FALSE(readme.empty());
  for (const auto& wording : kReadmeWording) {
    const auto at = wording.words.find("{}");
    std::string words(wording.words.substr(0, at));
    words.append(shown(wording));
    words.append(wording.words.substr(at + 2));
    EXPECT_NE(readme.find(words), std::string::npos) << "README.md does not say: " << words;
  }
}

}  // namespace
}  // namespace vexo::limits
