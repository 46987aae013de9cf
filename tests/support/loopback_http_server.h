// A small HTTP server on loopback for download tests, on a thread of its
// own.
#pragma once

#include <arpa/inet.h>
#include <atomic>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace test_support {

// Answers GET requests one connection at a time:
//   /file    the whole body, or its rest from a "Range: bytes=N-" request
//            (recorded: downloads never ask for one)
//   /cut     promises the whole body, sends 400 bytes and hangs up
//   /missing 404
//   /broken  500
class LoopbackHttpServer
{
  public:
    // Socket, port and backlog are ready before the thread starts, so a client may connect as soon
    // as the constructor returns.
    explicit LoopbackHttpServer(std::string body) : body_(std::move(body))
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the system choose a free port, so tests running side by side do not collide;
        // getsockname() below reads back the one chosen.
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
        // The flag comes first, for a thread busy answering; the shutdown then wakes one blocked
        // in accept(), which fails and ends the loop. The join lets a reply under way finish
        // before the members go.
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }
    std::string url(const char* path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    // Answers a copy made under the lock, because the server thread may be adding to the list
    // meanwhile.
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
        // One recv() may bring only part of a request, so the pieces are gathered until the blank
        // line that ends the headers.
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
            // The client hung up or the read failed: the connection is closed without a reply.
            if (got <= 0)
                return;
            request.append(buffer, static_cast<std::size_t>(got));
        }
        // Skips the four characters of "GET " and stops at the next space: in "GET /file HTTP/1.1"
        // that space is at 9, so 9 - 4 = 5 characters give "/file".
        const std::string path = request.substr(4, request.find(' ', 4) - 4);
        std::size_t from = 0;
        const std::size_t range = request.find("Range: bytes=");
        if (range != std::string::npos) {
            // The searched text is 13 characters long, and the number ends at the '-': "Range:
            // bytes=100-" gives 100. The range is recorded whatever the path is.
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
            // The length names the whole body while at most 400 bytes follow, so a body must be
            // longer than that for the download to be cut short.
            reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                    "\r\nConnection: close\r\n\r\n" + body_.substr(0, 400);
        } else if (from > 0) {
            // For a body of 1000 bytes asked from 400, the length is 600 and the range reads
            // "bytes 400-999/1000".
            reply = "HTTP/1.1 206 Partial Content\r\nContent-Length: " + std::to_string(body_.size() - from) +
                    "\r\nContent-Range: bytes " + std::to_string(from) + "-" +
                    std::to_string(body_.size() - 1) + "/" + std::to_string(body_.size()) +
                    "\r\nConnection: close\r\n\r\n" + body_.substr(from);
        } else {
            // Also the answer for a range from 0 and for any path not named above.
            reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                    "\r\nConnection: close\r\n\r\n" + body_;
        }
        ::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
    }

    std::string body_;
    int listener_ = -1;
    int port_ = 0;
    // Written by the destroying thread and read by the server thread, hence atomic.
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    // Guards `ranges_`, which both threads use; `body_` needs no lock, as it stays unchanged once
    // the thread runs.
    std::mutex mutex_;
    std::vector<std::string> ranges_;
};

} // namespace test_support
