#include "files/resumable.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "access/route_table.hpp"
#include "server/routes.hpp"

namespace {

using vexo::access::TokenKey;
using vexo::files::decodeTicket;
using vexo::files::encodeTicket;
using vexo::files::parseUploadMetadata;
using vexo::files::UploadTicket;

const TokenKey kKey{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const TokenKey kOtherKey{16, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 1};

UploadTicket sample() {
  return {"alice", "docs/\xe4\xb8\xad", "a b.txt", 1ull << 40, 1700000000, "0123456789abcdef"};
}

TEST(ResumableTicket, ReadsBackWhatItSignedAndNothingElse) {
  const std::string text = encodeTicket(sample(), kKey);
  ASSERT_FALSE(text.empty());
  // One path segment of a URL, without escaping.
  EXPECT_EQ(
      text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_."),
      std::string::npos);
  EXPECT_EQ(decodeTicket(text, kKey), sample());
  EXPECT_EQ(decodeTicket(text, kOtherKey), std::nullopt);

  // The guest's ticket and a root folder round-trip too: empty fields are fields.
  UploadTicket guest = sample();
  guest.account = "";
  guest.folder = "";
  EXPECT_EQ(decodeTicket(encodeTicket(guest, kKey), kKey), guest);

  const std::size_t dot = text.find('.');
  std::string flipped = text;
  flipped[dot / 2] = flipped[dot / 2] == 'A' ? 'B' : 'A';  // the payload altered
  std::string otherSignature = text;
  otherSignature.back() = otherSignature.back() == 'A' ? 'B' : 'A';
  for (const std::string& bad :
       {flipped, otherSignature, text.substr(0, dot), text.substr(0, dot + 1), std::string(),
        std::string("."), text + ".x"})
    EXPECT_EQ(decodeTicket(bad, kKey), std::nullopt) << bad;
}

TEST(ResumableTicket, IsNoSessionToken) {
  // A signature of ours for one purpose never passes for another.
  const std::string signedText = vexo::access::signText("other purpose", "payload", kKey);
  EXPECT_EQ(vexo::access::verifySignedText("resumable upload", signedText, kKey), std::nullopt);
  EXPECT_EQ(vexo::access::verifySignedText("other purpose", signedText, kKey), "payload");
}

TEST(ResumableMetadata, ParsesPairsOfTheHeader) {
  using Pairs = std::map<std::string, std::string>;
  struct Case {
    std::string header;
    std::optional<Pairs> expected;
  } cases[] = {
      {"", Pairs{}},
      {"filename d29ybGRfZG9taW5hdGlvbl9wbGFuLnBkZg==,is_confidential",
       Pairs{{"filename", "world_domination_plan.pdf"}, {"is_confidential", ""}}},
      {"filename 5aSnLmJpbg, folder ZG9jcw==",
       Pairs{{"filename", "\xe5\xa4\xa7.bin"}, {"folder", "docs"}}},
      {"folder ", Pairs{{"folder", ""}}},
      {"filename YQ==,filename Yg==", std::nullopt},  // a key twice
      {"filename !!!", std::nullopt},                 // not base64
      {"filename YQ==,", std::nullopt},               // an empty pair
      {"filename Y", std::nullopt},                   // a length base64 cannot have
      {"filename YR==", std::nullopt},                // leftover bits set: not how "a" is spelt
      {"filename YQ=", std::nullopt},                 // padding short of a multiple of four
      {"filename -_8=", std::nullopt},                // the URL-safe alphabet
      {"filename +/8=", Pairs{{"filename", "\xfb\xff"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseUploadMetadata(c.header), c.expected) << c.header;
}

// The resumable rows are the only ones that judge /resumable: no earlier row takes the prefix,
// and the table builds with them (it throws on a row another would judge).
TEST(ResumableRoutes, HaveTheirOwnPrefix) {
  vexo::access::RouteTable table(vexo::server::allRoutes());
  for (const char* method : {"OPTIONS", "POST", "GET", "HEAD", "PATCH", "DELETE"}) {
    const auto* rule = table.ruleFor(method, "/resumable/x");
    ASSERT_NE(rule, nullptr) << method;
    EXPECT_TRUE(std::string_view(rule->pattern).starts_with("/resumable/")) << method;
    EXPECT_EQ(rule->check, vexo::access::Check::HandlerChecks) << method;
  }
  EXPECT_FALSE(table.isFree("/resumable/"));
}

}  // namespace
