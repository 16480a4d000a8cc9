/*
 * Joins strings into one indented column; no items give empty text.
 */
#include "server/rows.hpp"

namespace vexo::server {

std::string split2Rows(int indent, const std::vector<std::string>& items) {
  std::string text;
  // Unclamped, a negative indent would convert to a huge length.
  const std::string lead = "\n" + std::string(indent > 0 ? indent : 0, ' ') + "\t";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += lead;
    text += items[i];
  }
  return text;
}

}  // namespace vexo::server
