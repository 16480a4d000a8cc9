#include "files/archive_pools.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <thread>

#include "core/posix_io.hpp"
#include "files/archive_producer.hpp"
#include "files/growing_archive.hpp"
#include "temp_dir.hpp"

namespace vexo::files {
namespace {

namespace fs = std::filesystem;

// Polls `done` for up to 20 s: long enough on a loaded machine, short of hanging the suite.
template <class Done>
bool eventually(Done done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Downloads whose clients read nothing neither keep another client's download from being built
// nor start more producers than their client may have.
TEST(ArchivePools, ProducersOfClientsThatReadNothingLetOthersBuild) {
  const testing::TempDir dir("vexo-producers");
  fs::create_directories(dir / "big");
  fs::create_directories(dir / "tiny");
  {
    std::mt19937 random(7);
    std::ofstream big(dir / "big" / "r.bin", std::ios::binary);
    for (int i = 0; i < (1 << 20) / 4; ++i) {
      auto word = random();
      big.write(reinterpret_cast<const char*>(&word), sizeof word);
    }
    std::ofstream(dir / "tiny" / "a.txt") << "a";
  }
  boost::asio::io_context readers;  // woken readers are never run: nobody reads
  ArchivePools pools({.building = 1, .producers = 3, .perClient = 1, .deflaters = 1});
  auto start = [&](const char* client, const char* src) {
    auto archive = std::make_shared<GrowingArchive>();
    archive->lead = 64 << 10;
    auto opened = core::openUnnamedFile(dir.string(), ".vexo-zip-");
    EXPECT_TRUE(opened);
    core::UniqueFd fd = opened ? std::move(*opened) : core::UniqueFd();
    startProducer(pools, client, archive, readers.get_executor(), (dir / src).string(),
                  std::move(fd), dir.string());
    return archive;
  };

  auto stalled = start("10.0.0.1", "big");
  ASSERT_TRUE(eventually([&] { return stalled->stalled.load(); })) << "the lead never filled";
  auto queued = start("10.0.0.1", "big");
  auto other = start("10.0.0.2", "tiny");
  std::optional<bool> otherFailed;
  EXPECT_TRUE(eventually([&] { return (otherFailed = other->done.tryTake()).has_value(); }))
      << "the other client's archive was never built";
  EXPECT_EQ(otherFailed, false);
  EXPECT_GT(other->written, 0u);
  EXPECT_EQ(queued->written, 0u) << "a second producer of the same client started";
  stalled->stop();
  queued->stop();
}

}  // namespace
}  // namespace vexo::files
