#include "core/posix_io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>

namespace vexo::core {
namespace {

class CorePosixIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = "/tmp/vexo-posix-io-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { ASSERT_EQ(std::system(("rm -rf '" + root_ + "'").c_str()), 0); }

  std::string root_;
};

TEST_F(CorePosixIoTest, DirectoryNamesLeaveOutDotsAndKeepTheDescriptor) {
  std::ofstream(root_ + "/b");
  ASSERT_EQ(::mkdir((root_ + "/a").c_str(), 0755), 0);
  int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int round = 0; round < 2; ++round) {  // the caller's offset is not moved
    auto names = directoryNames(fd);
    ASSERT_TRUE(names.has_value());
    std::sort(names->begin(), names->end());
    EXPECT_EQ(*names, (std::vector<std::string>{"a", "b"}));
  }
  ::close(fd);
  EXPECT_EQ(directoryNames(-1).error(), std::errc::bad_file_descriptor);
}

TEST_F(CorePosixIoTest, UnnamedFileLeavesNoNameAndTakesWholeWrites) {
  auto fd = openUnnamedFile(root_ + "/", ".test-");
  ASSERT_TRUE(fd.has_value());
  const std::string data(1 << 20, 'x');
  EXPECT_TRUE(writeAll(fd->get(), data).has_value());
  struct stat info {};
  ASSERT_EQ(::fstat(fd->get(), &info), 0);
  EXPECT_EQ(info.st_size, static_cast<off_t>(data.size()));
  fd->reset();
  int dir = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_TRUE(directoryNames(dir)->empty());
  ::close(dir);
  EXPECT_EQ(openUnnamedFile(root_ + "/missing", ".test-").error(),
            std::errc::no_such_file_or_directory);
  EXPECT_EQ(writeAll(-1, "x").error(), std::errc::bad_file_descriptor);
}

}  // namespace
}  // namespace vexo::core
