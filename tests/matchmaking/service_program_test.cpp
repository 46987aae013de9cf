// The matchmaking service program: it prints its ports, serves the control
// channel, writes its certificate, and refuses bad options with a usage
// message.
#include "support/temp_tree.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

struct ServiceProgram
{
    pid_t pid = -1;
    int out = -1;
    int err = -1;
};

// Starts the program in `folder` (where a missing --database puts its file).
ServiceProgram start_service_program(const std::vector<std::string>& arguments, const std::string& folder)
{
    int out[2];
    int err[2];
    if (pipe(out) != 0 || pipe(err) != 0)
        return {};
    const std::string program = std::string(PELM_BINARY_DIR) + "/pelm_matchmaking_service";
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(folder.c_str()) != 0)
            _exit(126);
        dup2(out[1], 1);
        dup2(err[1], 2);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    return {pid, out[0], err[0]};
}

// What the descriptor gives until a line ends or it closes (20 s at most).
std::string read_line(int fd, bool whole = false)
{
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, 100) <= 0)
            continue;
        char c = 0;
        if (read(fd, &c, 1) != 1)
            break;
        if (c == '\n' && !whole)
            break;
        text += c;
    }
    return text;
}

int wait_exit(pid_t pid)
{
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(MatchmakingServiceProgram, PrintsItsPortsAndServesTheControlChannel)
{
    test_support::TempTree folder;
    ServiceProgram service =
        start_service_program({"--address", "127.0.0.3", "--database", folder.host("accounts.sqlite"),
                               "--certificate-out", folder.host("service.pem")},
                              folder.path());
    ASSERT_GT(service.pid, 0);
    const std::string line = read_line(service.out);
    int port = 0, web = 0, control = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "port %d web %d control %d", &port, &web, &control), 3) << line;
    EXPECT_NE(folder.read("service.pem").find("BEGIN CERTIFICATE"), std::string::npos);
    EXPECT_EQ(folder.read("service.pem").find("PRIVATE KEY"), std::string::npos);

    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(control));
    inet_pton(AF_INET, "127.0.0.3", &address.sin_addr);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string commands = "account a@example.org pw Aragorn\naccounts\n";
    ASSERT_EQ(send(fd, commands.data(), commands.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(commands.size()));
    EXPECT_EQ(read_line(fd), "ok");
    EXPECT_EQ(read_line(fd), "ok 1");
    close(fd);

    kill(service.pid, SIGTERM);
    EXPECT_EQ(wait_exit(service.pid), 0);
    close(service.out);
    close(service.err);
}

TEST(MatchmakingServiceProgram, RefusesBadOptionsWithAUsageMessage)
{
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--port", "http"}, std::vector<std::string>{"--colour", "blue"},
          std::vector<std::string>{"--database"}, std::vector<std::string>{"--address", "nowhere"}}) {
        test_support::TempTree folder;
        ServiceProgram service = start_service_program(arguments, folder.path());
        ASSERT_GT(service.pid, 0);
        const std::string err = read_line(service.err, true);
        const int code = wait_exit(service.pid);
        EXPECT_NE(code, 0) << arguments[0];
        EXPECT_NE(err.find("pelm_matchmaking_service: "), std::string::npos) << err;
        close(service.out);
        close(service.err);
    }
}

} // namespace
