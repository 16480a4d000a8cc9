#include "http/multipart.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "core/url_text.hpp"
#include "http/header_text.hpp"

namespace vexo::http {

namespace {

bool isBlank(char c) {
  return kOws.find(c) != std::string_view::npos;
}

bool isSpecial(char c) {
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos;
}

bool isTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 32 && u < 127 && !isSpecial(c);
}

// The value of an extended parameter (filename*=UTF-8''%E2%82%AC.txt); nullopt for other
// character sets and broken escapes.
std::optional<std::string> decodeExtValue(std::string_view value) {
  auto first = value.find('\'');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = value.find('\'', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  auto charset = core::lowerAscii(value.substr(0, first));
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  return core::percentDecodePath(value.substr(second + 1));
}

// Browsers write '"', CR and LF in a file name as %22, %0D and %0A and leave every other byte,
// "%" included, as it is; so exactly those three are turned back.
std::string decodeBrowserFileName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    std::string_view rest = name.substr(i, 3);
    char decoded = rest == "%22" ? '"' : rest == "%0D" ? '\r' : rest == "%0A" ? '\n' : '\0';
    if (decoded != '\0') {
      out += decoded;
      i += 2;
    } else {
      out += name[i];
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> HeaderValue::param(std::string_view name) const {
  for (const auto& [key, value] : params)
    if (key == name) return value;
  return std::nullopt;
}

std::optional<HeaderValue> parseHeaderValue(std::string_view text) {
  HeaderValue out;
  auto semicolon = text.find(';');
  out.token = core::lowerAscii(trimOws(text.substr(0, semicolon)));
  if (out.token.empty()) return std::nullopt;
  if (semicolon == std::string_view::npos) return out;
  std::size_t i = semicolon;
  auto skipBlanks = [&] {
    while (i < text.size() && isBlank(text[i])) ++i;
  };
  for (;;) {
    skipBlanks();
    if (i == text.size()) return out;
    if (text[i] != ';') return std::nullopt;
    ++i;
    skipBlanks();
    if (i == text.size()) return out;  // a trailing ";" is common and harmless
    if (text[i] == ';') continue;
    std::size_t nameStart = i;
    while (i < text.size() && isTokenChar(text[i])) ++i;
    if (i == nameStart) return std::nullopt;
    std::string name = core::lowerAscii(text.substr(nameStart, i - nameStart));
    skipBlanks();
    if (i == text.size() || text[i] != '=') return std::nullopt;
    ++i;
    skipBlanks();
    std::string value;
    if (i < text.size() && text[i] == '"') {
      ++i;
      bool closed = false;
      while (i < text.size()) {
        char c = text[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\' && i < text.size() && isSpecial(text[i])) c = text[i++];
        value += c;
      }
      if (!closed) return std::nullopt;
    } else {
      // Unquoted values are taken leniently: boundaries often hold characters a token may not.
      std::size_t start = i;
      while (i < text.size() && text[i] != ';' && !isBlank(text[i]) && text[i] != '"') ++i;
      value = text.substr(start, i - start);
    }
    out.params.emplace_back(std::move(name), std::move(value));
  }
}

bool isValidBoundary(std::string_view boundary) {
  if (boundary.empty() || boundary.size() > 70 || boundary.back() == ' ') return false;
  return std::all_of(boundary.begin(), boundary.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
  });
}

MultipartParser::MultipartParser(std::string_view boundary, MultipartSink& sink)
    : delimiter_("\n--" + std::string(boundary)),
      searcher_(delimiter_.cbegin(), delimiter_.cend()),
      sink_(sink),
      pending_("\n") {}  // lets a body that starts with the first delimiter match it

bool MultipartParser::feed(std::string_view bytes) {
  if (state_ == State::Failed) return false;
  if (state_ == State::Done) return true;
  pending_.append(bytes);
  while (step() == Step::Progress) {
  }
  if (state_ == State::Failed || state_ == State::Done) {
    pending_.clear();
    consumed_ = scanFrom_ = 0;
  } else if (consumed_ > 0) {
    pending_.erase(0, consumed_);
    scanFrom_ = scanFrom_ > consumed_ ? scanFrom_ - consumed_ : 0;
    consumed_ = 0;
  }
  return state_ != State::Failed;
}

bool MultipartParser::finish() {
  if (state_ == State::Done) return true;
  fail();
  return false;
}

bool MultipartParser::fail() {
  state_ = State::Failed;
  headers_.clear();
  return false;
}

MultipartParser::Step MultipartParser::halt() {
  fail();
  return Step::NeedMore;
}

MultipartParser::Step MultipartParser::step() {
  switch (state_) {
    case State::Preamble:
      return findDelimiter(false);
    case State::Body:
      return findDelimiter(true);
    case State::AfterDelimiter:
      return afterDelimiter();
    case State::Head:
      return headLine();
    case State::Done:
    case State::Failed:
      break;
  }
  return Step::NeedMore;
}

// Looks for the next delimiter, passing the bytes before it to the sink (in a body) or dropping
// them (preamble). Only the last delimiter-length bytes are kept back between feeds, and the
// search resumes where it stopped, so the work stays linear in the body size.
MultipartParser::Step MultipartParser::findDelimiter(bool emit) {
  const std::size_t m = delimiter_.size();
  auto content = [&](std::size_t end) {
    if (emit && end > consumed_ &&
        !sink_.partData(std::string_view(pending_).substr(consumed_, end - consumed_)))
      return fail();
    consumed_ = std::max(consumed_, end);
    return true;
  };
  for (;;) {
    const std::size_t size = pending_.size();
    auto from = pending_.cbegin() + static_cast<std::ptrdiff_t>(std::max(scanFrom_, consumed_));
    auto hit = searcher_(from, pending_.cend()).first;
    if (hit == pending_.cend()) {
      // A delimiter can still start in the last m-1 bytes; the byte before those may be its CR.
      if (!content(size > m ? size - m : 0)) return Step::NeedMore;
      scanFrom_ = std::max(consumed_, size >= m - 1 ? size - (m - 1) : std::size_t{0});
      return Step::NeedMore;
    }
    const auto p = static_cast<std::size_t>(hit - pending_.cbegin());
    if (p + m >= size) {
      // Whether this is a delimiter depends on the byte after it.
      if (!content(p > consumed_ ? p - 1 : consumed_)) return Step::NeedMore;
      scanFrom_ = p;
      return Step::NeedMore;
    }
    char next = pending_[p + m];
    if (next != '-' && next != '\r' && next != '\n' && !isBlank(next)) {
      scanFrom_ = p + 1;  // the boundary text is only the start of a longer line
      continue;
    }
    std::size_t end = p > consumed_ && pending_[p - 1] == '\r' ? p - 1 : p;
    if (!content(end)) return Step::NeedMore;
    if (emit && !sink_.endPart()) return halt();
    consumed_ = scanFrom_ = p + m;
    headBytes_ = 0;
    state_ = State::AfterDelimiter;
    return Step::Progress;
  }
}

// After a delimiter: "--" closes the body; otherwise optional blanks and a line break start a part.
MultipartParser::Step MultipartParser::afterDelimiter() {
  const std::size_t size = pending_.size();
  while (consumed_ < size && isBlank(pending_[consumed_])) {
    ++consumed_;
    if (++headBytes_ > limits::kMaxPartHeadBytes) return halt();
  }
  if (consumed_ >= size) return Step::NeedMore;
  char c = pending_[consumed_];
  if (c == '-' && headBytes_ == 0) {
    if (consumed_ + 1 >= size) return Step::NeedMore;
    if (pending_[consumed_ + 1] != '-') return halt();
    state_ = State::Done;
    consumed_ = size;
    return Step::NeedMore;
  }
  if (c == '\r') {
    if (consumed_ + 1 >= size) return Step::NeedMore;
    if (pending_[consumed_ + 1] != '\n') return halt();
    consumed_ += 2;
  } else if (c == '\n') {
    consumed_ += 1;
  } else {
    return halt();
  }
  state_ = State::Head;
  headBytes_ = 0;
  headers_.clear();
  scanFrom_ = consumed_;
  return Step::Progress;
}

MultipartParser::Step MultipartParser::headLine() {
  auto nl = pending_.find('\n', std::max(scanFrom_, consumed_));
  if (nl == std::string::npos) {
    if (headBytes_ + (pending_.size() - consumed_) > limits::kMaxPartHeadBytes) return halt();
    scanFrom_ = pending_.size();
    return Step::NeedMore;
  }
  headBytes_ += nl + 1 - consumed_;
  if (headBytes_ > limits::kMaxPartHeadBytes) return halt();
  std::string_view line = std::string_view(pending_).substr(consumed_, nl - consumed_);
  if (line.ends_with('\r')) line.remove_suffix(1);
  consumed_ = scanFrom_ = nl + 1;
  if (line.empty()) return endHead() ? Step::Progress : Step::NeedMore;
  if (isBlank(line.front())) {
    // A folded line continues the previous header.
    if (headers_.empty()) return halt();
    headers_.back().second += ' ';
    headers_.back().second += trimOws(line);
    return Step::Progress;
  }
  auto colon = line.find(':');
  auto name = trimOws(line.substr(0, colon));
  if (colon == std::string_view::npos || name.empty()) return halt();
  headers_.emplace_back(core::lowerAscii(name), std::string(trimOws(line.substr(colon + 1))));
  return Step::Progress;
}

bool MultipartParser::endHead() {
  if (++parts_ > limits::kMaxParts) return fail();
  PartHead head;
  auto header = [&](std::string_view name) -> const std::string* {
    for (const auto& [key, value] : headers_)
      if (key == name) return &value;
    return nullptr;
  };
  if (const auto* disposition = header("content-disposition")) {
    // A part whose disposition cannot be read has no name and is passed over by the sink.
    auto parsed = parseHeaderValue(*disposition);
    if (parsed && parsed->token == "form-data") {
      head.name = parsed->param("name").value_or("");
      head.fileName = parsed->param("filename");
      if (head.fileName) {
        head.fileName = decodeBrowserFileName(*head.fileName);
      } else {
        if (auto ext = parsed->param("filename*")) head.fileName = decodeExtValue(*ext);
      }
    }
  }
  if (const auto* type = header("content-type")) head.contentType = *type;
  headers_.clear();
  if (!sink_.beginPart(std::move(head))) return fail();
  state_ = State::Body;
  scanFrom_ = consumed_;
  return true;
}

}  // namespace vexo::http
