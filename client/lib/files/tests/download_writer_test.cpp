// The download writer's thread against its owner's end: once the writer is gone nothing holds or
// writes its partial file, whether it was dropped in the middle of its writes or discarded first.
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QTemporaryDir>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "download_writer.h"
#include "event_loop.h"

namespace app {
namespace {

using app_testing::until;

// Descriptors of this process open on path (an unlinked file's name gains " (deleted)").
int openHandles(const QString& path) {
  const std::string target = path.toStdString();
  int n = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code linkError;
    const auto link = std::filesystem::read_symlink(entry.path(), linkError);
    if (!linkError && link.string().rfind(target, 0) == 0) ++n;
  }
  return n;
}

TEST(DownloadWriter, ItsEndWaitsForTheWriteUnderWayAndDropsTheRest) {
  constexpr std::size_t kChunk = 1 << 20;
  constexpr int kChunks = 64;
  struct Case {
    const char* name;
    bool discardFirst;
  };
  for (const Case& c : {Case{"dropped while writing", false}, Case{"discarded, then dropped while writing", true}}) {
    SCOPED_TRACE(c.name);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("movie.mkv.part");
    auto created = DownloadWriter::create(path);
    ASSERT_TRUE(created.ok()) << created.error();
    std::shared_ptr<DownloadWriter> writer = std::move(created).value();
    int reported = 0;
    for (int i = 0; i < kChunks; ++i)
      writer->append(std::vector<std::uint8_t>(kChunk, 'x'),
                     [&reported](std::int64_t, std::optional<QString>) { ++reported; });
    std::optional<Future<void>> discarding;
    if (c.discardFirst) discarding = writer->discard();
    writer.reset();

    EXPECT_EQ(openHandles(path), 0);
    if (c.discardFirst) {
      ASSERT_TRUE(until([&] { return discarding->done(); }));
      EXPECT_FALSE(QFileInfo::exists(path));
      continue;
    }
    const qint64 size = QFileInfo(path).size();
    // Whole writes only, each reported; the dropped ones never are.
    EXPECT_EQ(size % static_cast<qint64>(kChunk), 0);
    const qint64 whole = size / static_cast<qint64>(kChunk);
    EXPECT_TRUE(until([&] { return reported >= whole; }));
    // Its thread is joined and its file closed (no handle left above): nothing more can be
    // written, and whatever report it posted is on the loop's queue already.
    QCoreApplication::processEvents();
    EXPECT_EQ(QFileInfo(path).size(), size) << "written after the writer was gone";
    EXPECT_EQ(reported, whole);
  }
}

}  // namespace
}  // namespace app
