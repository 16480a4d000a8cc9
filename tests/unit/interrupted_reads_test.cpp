// Positional reads that a signal interrupts, or that the kernel cuts short, as network and FUSE
// file systems do: this file puts its own pread in front of the C library's for the thread that
// asks, so that every reader built on core::readAt is seen meeting them.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <memory>
#include <string>

#include "core/posix_io.hpp"
#include "core/unique_fd.hpp"
#include "http/response.hpp"

namespace {

thread_local int interruptions = 0;               // preads left to fail with EINTR
thread_local std::size_t mostPerRead = SIZE_MAX;  // bytes one pread hands over at most

}  // namespace

extern "C" ssize_t pread(int fd, void* into, size_t count, off_t offset) {
  using Real = ssize_t (*)(int, void*, size_t, off_t);
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "pread"));
  if (interruptions > 0) {
    --interruptions;
    errno = EINTR;
    return -1;
  }
  return real(fd, into, std::min(count, mostPerRead), offset);
}

namespace vexo {
namespace {

class InterruptedReads : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = std::make_shared<core::UniqueFd>(::memfd_create("vexo-test", MFD_CLOEXEC));
    ASSERT_GE(file_->get(), 0);
    ASSERT_TRUE(core::writeAll(file_->get(), kText));
  }
  void TearDown() override {
    interruptions = 0;
    mostPerRead = SIZE_MAX;
  }

  static constexpr std::string_view kText = "hello, interrupted world\n";
  std::shared_ptr<core::UniqueFd> file_;
};

TEST_F(InterruptedReads, ReadAtGoesOnUntilFullOrTheEnd) {
  struct Case {
    int interruptions;
    std::size_t mostPerRead;
    std::size_t offset, want, got;
  };
  const Case cases[] = {
      {0, SIZE_MAX, 0, kText.size(), kText.size()},
      {3, SIZE_MAX, 0, kText.size(), kText.size()},
      {2, 4, 1, kText.size() - 1, kText.size() - 1},
      {1, 5, 7, 100, kText.size() - 7},  // the end of the file cuts it short
      {0, SIZE_MAX, kText.size() + 3, 10, 0},
  };
  for (const auto& c : cases) {
    interruptions = c.interruptions;
    mostPerRead = c.mostPerRead;
    std::string into(c.want, '\0');
    auto got = core::readAt(file_->get(), into, c.offset);
    ASSERT_TRUE(got.has_value()) << c.interruptions << " " << c.mostPerRead;
    EXPECT_EQ(*got, c.got);
    EXPECT_EQ(into.substr(0, *got), kText.substr(std::min(c.offset, kText.size()), c.got));
  }
  EXPECT_EQ(core::readAt(-1, {}, 0).value(), 0u);  // nothing wanted, nothing asked
  char byte;
  EXPECT_EQ(core::readAt(-1, {&byte, 1}, 0).error(), std::errc::bad_file_descriptor);
}

TEST_F(InterruptedReads, AResponseBodyReadsItsFileSlicesWhole) {
  http::Response response;
  response.body.emplace_back(std::string("> "));
  response.body.emplace_back(http::FileSlice{file_, 7, kText.size() - 7});
  interruptions = 1;
  mostPerRead = 3;
  EXPECT_EQ(response.bodyText(), "> interrupted world\n");
}

}  // namespace
}  // namespace vexo
