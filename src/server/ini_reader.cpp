/*
 * Turns INI text into a map from section to raw key values, and expands "%(key)s" references when
 * a value is looked up. load reads the bytes and hands them to parse, which fills sections_ in one
 * pass over the lines; get then finds a raw value and, if it holds a reference, lets expand build
 * the result in a single output string. Section names go through sectionKey and keys through
 * lowerAscii both when stored and when looked up, which is what makes the two sides match. Parsing
 * resolves no references, so a value may refer to a key defined further down, and a reference loop
 * fails the lookups that reach it, not the load.
 */
#include "server/ini_reader.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/text.hpp"

namespace vexo::server {

using core::lowerAscii;
using core::trim;
using core::trimLeft;

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kTripleQuote = "\"\"\"";
constexpr std::string_view kBackquote = "`";
constexpr std::string_view kReferenceOpen = "%(";
constexpr std::string_view kReferenceClose = ")s";

// "[DEFAULT]", "[ default ]" and "[]" all come out as "", so their keys join those written before
// any header.
std::string sectionKey(std::string_view name) {
  std::string key = lowerAscii(trim(name));
  return key == "default" ? std::string() : key;
}

// The lines are views into `text`, which must outlive them. A final "\n" adds no empty line:
// "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string lineError(std::size_t index, std::string_view what) {
  return "line " + std::to_string(index + 1) + ": " + std::string(what);
}

// Removes one pair of surrounding double or single quotes when no other such quote is inside.
std::string_view unquote(std::string_view value) {
  // A single quote character is both front and back; without this test the size below would wrap
  // around.
  if (value.size() < 2) return value;
  const char quote = value.front();
  if ((quote != '"' && quote != '\'') || value.back() != quote) return value;
  const std::string_view inner = value.substr(1, value.size() - 2);
  return inner.find(quote) == std::string_view::npos ? inner : value;
}

}  // namespace

std::expected<IniFile, std::string> IniFile::parse(std::string_view text) {
  // Left in place, the mark would be part of the first line, and a "[section]" there would not be
  // seen as a header.
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  const auto lines = splitLines(text);

  IniFile file;
  std::string section;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = trimLeft(lines[i]);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;

    if (line.front() == '[') {
      // The last "]" closes the header, so a name may hold one itself: "[a]b]" is section "a]b".
      // Text after it is ignored.
      const auto close = line.rfind(']');
      if (close == std::string_view::npos) return std::unexpected(lineError(i, "no \"]\""));
      section = sectionKey(line.substr(1, close - 1));
      // A header seen again adds to the section it named before; it does not start it afresh.
      file.sections_[section];
      continue;
    }

    const auto separator = line.find_first_of("=:");
    if (separator == std::string_view::npos)
      return std::unexpected(lineError(i, "no \"=\" or \":\""));
    const std::string key = lowerAscii(trim(line.substr(0, separator)));
    const std::string_view rest = trimLeft(line.substr(separator + 1));

    std::string value;
    const std::string_view delimiter = rest.starts_with(kTripleQuote) ? kTripleQuote
                                       : rest.starts_with(kBackquote) ? kBackquote
                                                                      : std::string_view{};
    if (!delimiter.empty()) {
      // Taken as written up to the last delimiter of the first line that has one.
      const std::size_t start = i;
      std::string_view body = rest.substr(delimiter.size());
      while (true) {
        // With `a`b` ; c the value is a`b: the last backquote of the line closes it, and the rest
        // of the line is dropped.
        const auto close = body.rfind(delimiter);
        if (close != std::string_view::npos) {
          value += body.substr(0, close);
          break;
        }
        value += body;
        // This moves the outer loop's index as well, so the quoted lines are not read again as
        // keys. The error names the line where the quote opened, not the end of the file.
        if (++i == lines.size()) return std::unexpected(lineError(start, "quote never closed"));
        value += '\n';
        body = lines[i];
      }
    } else {
      value = trim(rest);
      if (value.ends_with('\\')) {
        // A continued value is taken as joined: no comment or quote rule applies.
        value.pop_back();
        while (i + 1 < lines.size()) {
          // Pieces are joined with nothing between them: "a\", "b\", "c" gives "abc". A blank line
          // or the end of the file also ends the value.
          const std::string_view next = trim(lines[++i]);
          if (next.empty()) break;
          value += next;
          if (!value.ends_with('\\')) break;
          value.pop_back();
        }
      } else {
        std::string_view plain = rest;
        // The comment is cut before quotes are looked at, so a "#" or ";" ends the value even
        // between ordinary quotes. A value that needs one must use backquotes or triple quotes.
        plain = trim(plain.substr(0, plain.find_first_of("#;")));
        value = unquote(plain);
      }
    }
    // When a key is repeated within a section, the last one wins.
    file.sections_[section][key] = std::move(value);
  }
  return file;
}

std::expected<IniFile, std::string> IniFile::load(const std::string& fileName) {
  if (fileName.empty()) return std::unexpected("no file name");
  // A directory opens as a stream that reads as empty; refuse it rather than read nothing.
  std::error_code ec;
  // With `ec` a failed check does not throw; a missing file goes on to the open below, which
  // reports it.
  if (std::filesystem::is_directory(fileName, ec)) return std::unexpected("is a directory");
  std::ifstream in(fileName, std::ios::binary);
  if (!in) return std::unexpected(std::string("cannot open: ") + std::strerror(errno));
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return std::unexpected("cannot read");
  return parse(content.str());
}

// One per lookup, passed by reference through the nested expand calls, so that it bounds their sum
// and not each branch alone.
struct IniFile::Budget {
  std::size_t work = kMaxExpansionWork;
};

namespace {

bool append(std::string& out, std::string_view text) {
  // `out` grows only through here and starts empty, so its size stays within the limit and the
  // subtraction cannot wrap.
  if (text.size() > IniFile::kMaxExpandedBytes - out.size()) return false;
  out += text;
  return true;
}

std::string tooLarge() {
  return "references expand past " + std::to_string(IniFile::kMaxExpandedBytes) + " bytes";
}

}  // namespace

std::expected<std::string, std::string> IniFile::get(std::string_view section,
                                                     std::string_view key) const {
  const std::string name = sectionKey(section);
  const std::string* value = find(name, lowerAscii(key));
  // An absent key and a key with an empty value look the same to the caller.
  if (value == nullptr) return std::string();
  // Returned as stored: the bounds on size and work apply only to values that hold a reference.
  if (value->find(kReferenceOpen) == std::string::npos) return *value;
  Budget budget;
  std::string out;
  if (auto expanded = expand(*value, name, 0, budget, out); !expanded)
    return std::unexpected(expanded.error());
  return out;
}

std::expected<std::string, std::string> IniFile::getDefault(std::string_view key) const {
  return get("", key);
}

std::vector<IniFile::Key> IniFile::keys() const {
  std::vector<Key> out;
  for (const auto& [section, pairs] : sections_)
    for (const auto& [name, raw] : pairs) out.push_back({section, name, raw});
  return out;
}

// Both names must already be in lower case. The pointer leads into sections_ and is null when the
// key is absent.
const std::string* IniFile::find(const std::string& section, const std::string& key) const {
  if (auto s = sections_.find(section); s != sections_.end())
    if (auto v = s->second.find(key); v != s->second.end()) return &v->second;
  return nullptr;
}

// Copies the text before each reference to `out`, then calls itself on the value referred to,
// which appends in place. With "a = %(a)s" the calls run from depth 0 to 10, and the one at 10
// fails instead of going deeper.
std::expected<void, std::string> IniFile::expand(std::string_view value, const std::string& section,
                                                 int depth, Budget& budget,
                                                 std::string& out) const {
  // The whole value is charged each time it is read, even when little of it reaches `out`.
  if (value.size() > budget.work)
    return std::unexpected("references read more than " + std::to_string(kMaxExpansionWork) +
                           " bytes of values");
  budget.work -= value.size();
  while (true) {
    const auto open = value.find(kReferenceOpen);
    const auto close = open == std::string_view::npos
                           ? std::string_view::npos
                           : value.find(kReferenceClose, open + kReferenceOpen.size());
    // A "%(" without a later ")s" is plain text, so the rest of the value is copied and the loop
    // ends.
    const std::string_view literal =
        close == std::string_view::npos ? value : value.substr(0, open);
    if (!append(out, literal)) return std::unexpected(tooLarge());
    if (close == std::string_view::npos) return {};

    const std::string_view reference = value.substr(open, close + kReferenceClose.size() - open);
    const std::string name = lowerAscii(
        value.substr(open + kReferenceOpen.size(), close - open - kReferenceOpen.size()));
    value.remove_prefix(close + kReferenceClose.size());

    std::string foundIn = section;
    const std::string* target = find(section, name);
    // The default section is the fallback. `foundIn` becomes "" with it, so references inside a
    // default value are looked up in the default section alone, not in the section the lookup
    // began with.
    if (target == nullptr && !section.empty()) target = find(foundIn = "", name);
    if (target == nullptr) {
      if (!append(out, reference)) return std::unexpected(tooLarge());  // unknown: as written
      continue;
    }
    if (depth == kMaxReferenceDepth)
      return std::unexpected("references nest deeper than " + std::to_string(kMaxReferenceDepth) +
                             " (a key that refers to itself?)");
    if (auto inner = expand(*target, foundIn, depth + 1, budget, out); !inner) return inner;
  }
}

}  // namespace vexo::server
