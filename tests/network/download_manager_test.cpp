// HTTP downloads against a small HTTP server of the test's own on loopback.
#include "network/download_manager.h"
#include "support/temp_tree.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Answers GET requests one connection at a time:
//   /file    the whole body, or its rest from a "Range: bytes=N-" request
//            (recorded: downloads never ask for one)
//   /cut     promises the whole body, sends 400 bytes and hangs up
//   /missing 404
//   /broken  500
class LoopbackHttpServer
{
  public:
    explicit LoopbackHttpServer(std::string body) : body_(std::move(body))
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 8);
        socklen_t size = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackHttpServer()
    {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }
    std::string url(const char* path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    std::vector<std::string> ranges()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return ranges_;
    }

  private:
    void serve()
    {
        while (!stopping_) {
            const int connection = ::accept(listener_, nullptr, nullptr);
            if (connection < 0)
                return;
            answer(connection);
            ::close(connection);
        }
    }
    void answer(int connection)
    {
        std::string request;
        char buffer[1024];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
            if (got <= 0)
                return;
            request.append(buffer, static_cast<std::size_t>(got));
        }
        const std::string path = request.substr(4, request.find(' ', 4) - 4);
        std::size_t from = 0;
        const std::size_t range = request.find("Range: bytes=");
        if (range != std::string::npos) {
            from = std::stoul(request.substr(range + 13));
            const std::lock_guard<std::mutex> lock(mutex_);
            ranges_.push_back(std::to_string(from));
        }
        std::string reply;
        if (path == "/broken") {
            reply =
                "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 6\r\nConnection: close\r\n\r\nbroken";
        } else if (path == "/missing") {
            reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot here!";
        } else if (path == "/cut") {
            reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                    "\r\nConnection: close\r\n\r\n" + body_.substr(0, 400);
        } else if (from > 0) {
            reply = "HTTP/1.1 206 Partial Content\r\nContent-Length: " + std::to_string(body_.size() - from) +
                    "\r\nContent-Range: bytes " + std::to_string(from) + "-" +
                    std::to_string(body_.size() - 1) + "/" + std::to_string(body_.size()) +
                    "\r\nConnection: close\r\n\r\n" + body_.substr(from);
        } else {
            reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                    "\r\nConnection: close\r\n\r\n" + body_;
        }
        ::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
    }

    std::string body_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> ranges_;
};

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
    DownloadManagerTest() : downloads_([this](const std::string& path) { return folder_.host(path); }) {}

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
