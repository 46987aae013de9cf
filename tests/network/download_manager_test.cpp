// HTTP downloads against a small HTTP server of the test's own on loopback.
#include "network/download_manager.h"
#include "support/loopback_http_server.h"
#include "support/temp_tree.h"
#include "utility/disk_error.h"
#include "utility/disk_file_system.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

using test_support::LoopbackHttpServer;

std::string download_test_body()
{
    std::string body;
    for (int i = 0; i < 5000; ++i)
        body += static_cast<char>('a' + i * 7 % 26);
    return body;
}

std::string read_download_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class DownloadManagerTest : public ::testing::Test
{
  protected:
    DownloadManagerTest() : downloads_([this] { return &files_; }) {}

    // Drives the transfer until it ends (each round waits for the socket,
    // not for a time).
    std::string finish(std::int32_t id)
    {
        for (int round = 0; round < 10000 && downloads_.status(id) == "in_progress"; ++round) {
            downloads_.wait(50);
            downloads_.update();
        }
        return downloads_.status(id);
    }
    std::filesystem::path file(const char* name) const { return folder_.host(name); }

    test_support::TempTree folder_;
    tvx::DiskFileSystemWithFileTree files_{folder_.path()};
    LoopbackHttpServer server_{download_test_body()};
    tvx::DownloadManager downloads_;
};

TEST_F(DownloadManagerTest, ACompleteDownloadReplacesTheTargetOnlyAtTheEnd)
{
    {
        std::ofstream(file("level.bin")) << "old contents";
    }
    const std::int32_t id = downloads_.start(server_.url("/file"), "level.bin");
    EXPECT_EQ(downloads_.status(id), "in_progress");
    EXPECT_EQ(read_download_file(file("level.bin")), "old contents");
    EXPECT_EQ(finish(id), "done");
    EXPECT_EQ(read_download_file(file("level.bin")), download_test_body());
    EXPECT_FALSE(std::filesystem::exists(file("level.bin.part")));
    EXPECT_EQ(downloads_.bytes_received(id), 5000);
    const std::int32_t next = downloads_.start(server_.url("/file"), "other.bin");
    EXPECT_EQ(next, id + 1);
    downloads_.remove(id);
    downloads_.remove(id);
    EXPECT_EQ(downloads_.status(id), "unknown");
    EXPECT_EQ(downloads_.bytes_received(id), -1);
}

// A ".part" from before, whatever it holds (an error page, the start of
// another address's file, a cut transfer of this one), is written over: no
// range is asked for and the target gets exactly the answer.
TEST_F(DownloadManagerTest, ALeftoverPartIsNeverResumed)
{
    const std::string leftovers[] = {"<html>503 try again later</html>", "another file's first bytes",
                                     download_test_body().substr(0, 400)};
    for (const std::string& leftover : leftovers) {
        {
            std::ofstream(file("level.bin")) << "old contents";
            std::ofstream(file("level.bin.part"), std::ios::binary) << leftover;
        }
        const std::int32_t id = downloads_.start(server_.url("/file"), "level.bin");
        EXPECT_EQ(finish(id), "done") << leftover;
        EXPECT_EQ(read_download_file(file("level.bin")), download_test_body()) << leftover;
        EXPECT_EQ(downloads_.bytes_received(id), 5000) << leftover;
    }
    EXPECT_TRUE(server_.ranges().empty());

    // A cut transfer keeps what it got in its ".part", and the target as it
    // was; the next download starts over.
    const std::int32_t cut = downloads_.start(server_.url("/cut"), "level.bin");
    EXPECT_EQ(finish(cut), "download_error");
    EXPECT_EQ(read_download_file(file("level.bin")), download_test_body());
    EXPECT_EQ(read_download_file(file("level.bin.part")), download_test_body().substr(0, 400));
    const std::int32_t again = downloads_.start(server_.url("/file"), "level.bin");
    EXPECT_EQ(finish(again), "done");
    EXPECT_TRUE(server_.ranges().empty());
    EXPECT_EQ(read_download_file(file("level.bin")), download_test_body());
}

TEST_F(DownloadManagerTest, FailuresNeverReplaceTheTarget)
{
    struct Case
    {
        const char* url_path;
        std::uint64_t cap;
    };
    const Case cases[] = {
        {"/missing", 1u << 20}, // 404
        {"/broken", 1u << 20},  // any other error answer
        {"/file", 1000},        // larger than the cap
    };
    for (const Case& c : cases) {
        {
            std::ofstream(file("level.bin")) << "old contents";
        }
        std::filesystem::remove(file("level.bin.part"));
        downloads_.set_size_cap(c.cap);
        const std::int32_t id = downloads_.start(server_.url(c.url_path), "level.bin");
        EXPECT_EQ(finish(id), "download_error") << c.url_path;
        EXPECT_EQ(read_download_file(file("level.bin")), "old contents") << c.url_path;
        EXPECT_LE(std::filesystem::file_size(file("level.bin.part")), c.cap) << c.url_path;
    }
}

// The file system downloads into learns of the file, and of its ".part"
// going; a path that leaves the file system is refused.
TEST_F(DownloadManagerTest, TheFileSystemKnowsTheDownloadedFile)
{
    const std::int32_t id = downloads_.start(server_.url("/file"), "fresh.bin");
    EXPECT_TRUE(files_.exists("fresh.bin.part"));
    EXPECT_EQ(finish(id), "done");
    EXPECT_TRUE(files_.exists("fresh.bin"));
    EXPECT_FALSE(files_.exists("fresh.bin.part"));
    EXPECT_EQ(files_.open("fresh.bin", "r").size(), 5000);
    EXPECT_THROW(downloads_.start(server_.url("/file"), "../escape.bin"), tvx::DiskError);
    EXPECT_FALSE(std::filesystem::exists(folder_.host("../escape.bin.part")));
}

TEST_F(DownloadManagerTest, OnlyHttpIsFetched)
{
    {
        std::ofstream(file("secret.txt")) << "local file";
    }
    const std::int32_t id = downloads_.start("file://" + file("secret.txt").string(), "copy.txt");
    EXPECT_EQ(finish(id), "download_error");
    EXPECT_FALSE(std::filesystem::exists(file("copy.txt")));
}

} // namespace
