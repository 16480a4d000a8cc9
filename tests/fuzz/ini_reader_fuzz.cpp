// Configuration files: any text loads or is refused with a message naming a line, and every
// lookup, references included, ends within its bounds of size (and, through the run's time
// limit, of work).
#include <algorithm>

#include "fuzz_input.hpp"
#include "server/ini_reader.hpp"

using namespace vexo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::string_view section = in.field();
  const std::string_view key = in.field();
  const std::string_view text = in.rest();

  const auto file = server::IniFile::parse(text);
  if (!file) {
    fuzz::check(file.error().starts_with("line "), "error without its line", file.error());
    return 0;
  }
  for (std::string_view name : {std::string_view("path"), std::string_view("port"),
                                std::string_view("allow"), std::string_view("rule"), key}) {
    for (std::string_view where : {std::string_view(), section}) {
      const auto value = file->get(where, name);
      if (value)
        fuzz::check(value->size() <= std::max(text.size(), server::IniFile::kMaxExpandedBytes),
                    "value past its bound");
    }
  }
  // Every key listed for start-up's warnings is stored lower-case and reads back as written,
  // unless it refers to other keys.
  for (const auto& key : file->keys()) {
    fuzz::check(
        std::none_of(key.name.begin(), key.name.end(), [](char c) { return c >= 'A' && c <= 'Z'; }),
        "key not lower-case", key.name);
    const auto value = file->get(key.section, key.name);
    fuzz::check(!value || key.raw.find("%(") != std::string::npos || *value == key.raw,
                "key reads back otherwise", key.name);
  }
  return 0;
}
