#include "access/host_names.hpp"

#include <gtest/gtest.h>

namespace vexo::access {
namespace {

TEST(HostNames, OnlyNamesOfThisServerAreAccepted) {
  const auto names = acceptedHostNames("Box.corp.example", " files.example , Share.Example.,");
  EXPECT_EQ(names, (std::vector<std::string>{"box.corp.example", "box.corp.example.local", "box",
                                             "box.local", "files.example", "share.example"}));
  struct Case {
    std::string_view host;
    bool accepted;
  } cases[] = {
      {"127.0.0.1:8080", true},
      {"192.168.1.5", true},
      {"192.168.1.5.:80", true},
      {"[::1]:8080", true},
      {"[fe80::1]", true},
      {"localhost:8080", true},
      {"LocalHost.", true},
      {"box:8080", true},
      {"BOX.local", true},
      {"box.corp.example", true},
      {"files.example:8080", true},
      {"share.example", true},
      {"evil.example:8080", false},
      {"localhost.evil.example", false},
      {"box.evil.example", false},
      {"127.0.0.1.evil.example", false},
      {"2130706433", false},  // browsers write IP literals dotted
      {"[::1", false},
      {"", false},
      {"box:99999", false},
      {"user@box", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isAcceptedHost(c.host, names), c.accepted) << c.host;
  EXPECT_EQ(acceptedHostNames("", ""), std::vector<std::string>{});
}

}  // namespace
}  // namespace vexo::access
