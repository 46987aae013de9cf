// HTTP downloads against a small HTTP server of the test's own on loopback.
#include "network/download_manager.h"
#include "support/loopback_http_server.h"
#include "support/temp_tree.h"
#include "utility/disk_error.h"
#include "utility/disk_file_system.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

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

// Serves one GET of `size` zero bytes, announced in the header and sent in
// blocks as the client takes them, so that a large body is never held.
class LargeBodyServer
{
  public:
    explicit LargeBodyServer(std::uint64_t size) : size_(size)
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 1);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~LargeBodyServer()
    {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/large"; }

  private:
    void serve()
    {
        const int connection = ::accept(listener_, nullptr, nullptr);
        if (connection < 0)
            return;
        std::string request;
        char buffer[1024];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
            if (got <= 0)
                break;
            request.append(buffer, static_cast<std::size_t>(got));
        }
        const std::string header = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size_) +
                                   "\r\nConnection: close\r\n\r\n";
        bool open = ::send(connection, header.data(), header.size(), MSG_NOSIGNAL) > 0;
        const std::vector<char> block(1 << 16, '\0');
        for (std::uint64_t left = size_; open && left > 0;) {
            const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
            const ssize_t sent = ::send(connection, block.data(), count, MSG_NOSIGNAL);
            open = sent > 0;
            if (open)
                left -= static_cast<std::uint64_t>(sent);
        }
        ::close(connection);
    }

    std::uint64_t size_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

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
    for (const char* url_path : {"/missing", "/broken"}) { // 404, any other error answer
        {
            std::ofstream(file("level.bin")) << "old contents";
        }
        std::filesystem::remove(file("level.bin.part"));
        const std::int32_t id = downloads_.start(server_.url(url_path), "level.bin");
        EXPECT_EQ(finish(id), "download_error") << url_path;
        EXPECT_EQ(read_download_file(file("level.bin")), "old contents") << url_path;
        EXPECT_TRUE(std::filesystem::exists(file("level.bin.part"))) << url_path;
    }
}

// However large the answer, every block is counted and written: a body of
// more than 256 MiB (into a ".part" that is the null device, so nothing
// lands on the disk) ends "done" with all its bytes.
TEST_F(DownloadManagerTest, LargeAnswersAreFetchedWhole)
{
    if (!std::filesystem::exists("/dev/null"))
        GTEST_SKIP() << "no /dev/null";
    const std::uint64_t size = (256ull << 20) + 4096;
    LargeBodyServer large(size);
    std::filesystem::create_symlink("/dev/null", file("huge.bin.part"));
    const std::int32_t id = downloads_.start(large.url(), "huge.bin");
    std::string status = downloads_.status(id);
    for (int round = 0; round < 100000 && status == "in_progress"; ++round) {
        downloads_.wait(50);
        downloads_.update();
        status = downloads_.status(id);
    }
    EXPECT_EQ(status, "done");
    EXPECT_EQ(downloads_.bytes_received(id), static_cast<std::int32_t>(size));
}

// A write that fails (a full disk) gives "write_error": the transfer runs
// to its end, counting what it no longer writes, and the target stays as
// it was.
TEST_F(DownloadManagerTest, AFullDiskGivesWriteErrorAndTheTransferIsStillCounted)
{
    if (!std::filesystem::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    {
        std::ofstream(file("level.bin")) << "old contents";
    }
    std::filesystem::create_symlink("/dev/full", file("level.bin.part"));
    const std::int32_t id = downloads_.start(server_.url("/file"), "level.bin");
    EXPECT_EQ(finish(id), "write_error");
    for (int round = 0; round < 10000 && downloads_.bytes_received(id) < 5000; ++round) {
        downloads_.wait(50);
        downloads_.update();
    }
    EXPECT_EQ(downloads_.bytes_received(id), 5000);
    EXPECT_EQ(read_download_file(file("level.bin")), "old contents");
    // The status stays, and the next download into a good file is done.
    downloads_.update();
    EXPECT_EQ(downloads_.status(id), "write_error");
    const std::int32_t next = downloads_.start(server_.url("/file"), "other.bin");
    EXPECT_EQ(finish(next), "done");
    EXPECT_EQ(read_download_file(file("other.bin")), download_test_body());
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
