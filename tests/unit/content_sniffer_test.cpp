/*
 * Runs detectContentType over bodies given as raw bytes and compares the exact media type it
 * returns, charset included. A table covers text, markup, byte order marks and the signatures of
 * images, audio, video, fonts, archives and wasm, with near misses beside some of them. The second
 * test places a NUL just outside and then just inside the sniffed window.
 */
#include "http/content_sniffer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vexo::http {
namespace {

using namespace std::string_literals;

TEST(ContentSnifferTest, RecognisesSignatures) {
  struct Case {
    // A std::string, so that a row can hold NUL bytes. Such rows need the `s` suffix: "ab\x00"s is
    // three bytes and binary, while the plain literal would stop at the NUL and leave "ab", which
    // is text.
    std::string data;
    const char* want;
  };
  // Some literals are split in two because a hex escape takes as many hex digits as follow it:
  // "\x40AVI" would read the A as part of the escape, as would the f of "ftyp" after \x18.
  const Case cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"Hello, world\n", "text/plain; charset=utf-8"},
      {"\x1b[0m escape is not binary", "text/plain; charset=utf-8"},
      {"ab\x00"s, "application/octet-stream"},
      {"\x01\x02\x03", "application/octet-stream"},
      // HTML: blanks before the tag, any letter case, a blank or ">" after it.
      {"<!DOCTYPE html><p>x", "text/html; charset=utf-8"},
      {" \t\r\n<hTmL>", "text/html; charset=utf-8"},
      {"<a href=x>", "text/html; charset=utf-8"},
      {"<!-- note -->", "text/html; charset=utf-8"},
      {"<br>", "text/html; charset=utf-8"},
      {"<htmlx>", "text/plain; charset=utf-8"},
      {"<html", "text/plain; charset=utf-8"},  // no byte after the tag to end it
      {"  <?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {" %PDF-1.7", "text/plain; charset=utf-8"},  // binary signatures allow no leading blanks
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"\xFF\xFE"
       "h\x00"s,
       "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
      {"\x00\x00\x01\x00\x01"s, "image/x-icon"},
      {"\x00\x00\x02\x00\x01"s, "image/x-icon"},
      {"BM....", "image/bmp"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"\x89PNG\r\n\x1a\n....", "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"RIFF\x10\x20\x30\x40WEBPVP8 ", "image/webp"},
      {"RIFF\x10\x20\x30\x40WAVEfmt ", "audio/wave"},
      {"RIFF\x10\x20\x30\x40"
       "AVI LIST",
       "video/avi"},
      {"ID3\x03", "audio/mpeg"},
      {"OggS\x00\x02"s, "application/ogg"},
      {"\x1A\x45\xDF\xA3\x01", "video/webm"},
      {"\x00\x00\x00\x18"
       "ftypmp42\x00\x00\x00\x00mp42isom"s,
       "video/mp4"},
      {"\x00\x00\x00\x14"
       "ftypqt  \x00\x00\x00\x00qt  "s,
       "application/octet-stream"},  // an ftyp box without an mp4 brand
      {std::string(34, '\0').append("LP"), "application/vnd.ms-fontobject"},
      {"\x00\x01\x00\x00\x00\x10"s, "font/ttf"},
      {"OTTO", "font/otf"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {"\x1F\x8B\x08\x00", "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {"Rar!\x1A\x07\x00"s, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
      {"7z\xBC\xAF\x27\x1C", "application/x-7z-compressed"},
      {"\x00"
       "asm\x01\x00\x00\x00"s,
       "application/wasm"},
  };
  // PrintToString escapes control bytes, so a failing binary row can still be told from the
  // others.
  for (const auto& c : cases)
    EXPECT_EQ(detectContentType(c.data), c.want) << testing::PrintToString(c.data);
}

TEST(ContentSnifferTest, LooksOnlyAtTheFirst512Bytes) {
  // With a window of 512, the appended NUL has index 512 and goes unseen. The sum is a new string,
  // so `data` keeps its length for the next step.
  std::string data(kSniffLength, 'a');
  EXPECT_EQ(detectContentType(data + '\x00'), "text/plain; charset=utf-8");
  // Index 511 is the last byte inside the window, and one NUL there is enough to make the body
  // binary.
  data[kSniffLength - 1] = '\x00';
  EXPECT_EQ(detectContentType(data), "application/octet-stream");
}

}  // namespace
}  // namespace vexo::http
