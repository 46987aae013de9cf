// The matchmaking service program: it prints its ports, serves the control
// channel only when asked and only to clients that know the game's secret
// key, writes its certificate, hashes passwords with today's rounds, and
// refuses bad options with a usage message.
#include "platform/matchmaking/service_clients.h"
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
#include <thread>
#include <vector>

namespace {

// Handle to a started child: its pid and the read ends of its two output pipes. A pid of -1 means
// nothing was started. Whoever holds it must close both descriptors and reap the child with
// wait_exit; RunningService does so in its destructor.
struct ServiceProgram
{
    pid_t pid = -1;
    int out = -1;
    int err = -1;
};

const char* const program_secret = "Qx7pLm";

// Starts the program in `folder` (where a missing --database puts its file),
// with `secret` in PELM_MM_SECRET (none when null).
ServiceProgram start_service_program(const std::vector<std::string>& arguments, const std::string& folder,
                                     const char* secret = program_secret)
{
    int out[2];
    int err[2];
    // Failure returns the default handle, whose pid of -1 trips the tests' checks for a positive
    // pid.
    if (pipe(out) != 0 || pipe(err) != 0)
        return {};
    const std::string program = std::string(PELM_BINARY_DIR) + "/pelm_matchmaking_service";
    const pid_t pid = fork();
    if (pid == 0) {
        // The child leaves with _exit so that it neither runs the test process's exit handlers nor
        // flushes its copied stdio buffers a second time.
        if (chdir(folder.c_str()) != 0)
            _exit(126);
        // This runs after the fork, so the test process's own environment is untouched. A null
        // secret also removes a value inherited from the shell.
        if (secret != nullptr)
            setenv("PELM_MM_SECRET", secret, 1);
        else
            unsetenv("PELM_MM_SECRET");
        dup2(out[1], 1);
        dup2(err[1], 2);
        // The pointers refer to strings that outlive the execv call. The cast is there because
        // execv takes non-const char pointers, and the list must end with a null pointer.
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        // Reached only when execv fails, since a successful call doesn't return.
        _exit(127);
    }
    // The parent must drop its copies of the write ends. Otherwise the pipes would never report
    // end of file after the program exits, and reading a whole output would last until the time
    // limit.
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
        // The short wait of 100 ms lets the loop look at its deadline again even when no data
        // comes.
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

// Blocks until the child ends and reaps it. Gives the exit status, or -1 when a signal ended the
// child.
int wait_exit(pid_t pid)
{
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A connection to the control channel on 127.0.0.3.
int connect_control(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.3", &address.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool send_lines(int fd, const std::string& lines)
{
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the test program. A partial send counts as failure.
    return send(fd, lines.data(), lines.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(lines.size());
}

// A started program and its ports; stopped at the end of the test.
struct RunningService
{
    RunningService(const std::vector<std::string>& arguments, test_support::TempTree& folder)
    {
        program = start_service_program(arguments, folder.path());
        // Waits for the line with the ports, so the constructor returns once the program has
        // announced them, closed its output or used up the time limit.
        line = read_line(program.out);
        // sscanf returns how many numbers it filled: "port 5001 web 5002" gives 2, and a line that
        // also has "control 5003" gives 3. Tests check this count before using the ports.
        fields = std::sscanf(line.c_str(), "port %d web %d control %d", &port, &web, &control);
    }
    ~RunningService()
    {
        // The guard matters: kill with a pid of -1 would signal every process the user may signal.
        // Waiting after SIGTERM means the program is gone before a later one opens the same
        // database.
        if (program.pid > 0) {
            kill(program.pid, SIGTERM);
            exit_code = wait_exit(program.pid);
            close(program.out);
            close(program.err);
        }
    }
    // One control command on an authenticated connection.
    std::string command(const std::string& line_sent)
    {
        const int fd = connect_control(control);
        if (fd < 0)
            return "error cannot connect";
        send_lines(fd, std::string("secret ") + program_secret + "\n" + line_sent + "\n");
        std::string answer = read_line(fd);
        if (answer == "ok")
            answer = read_line(fd);
        close(fd);
        return answer;
    }

    ServiceProgram program;
    std::string line;
    int fields = 0;
    int port = 0, web = 0, control = 0;
    int exit_code = -1;
};

TEST(MatchmakingServiceProgram, PrintsItsPortsAndServesTheControlChannelOnlyWhenAsked)
{
    test_support::TempTree folder;
    {
        // Started without --control, so only two ports are expected. The inner scope stops this
        // program before the second one starts.
        RunningService service({"--address", "127.0.0.3", "--database", folder.host("closed.sqlite")},
                               folder);
        ASSERT_GT(service.program.pid, 0);
        EXPECT_EQ(service.fields, 2) << service.line;
        EXPECT_EQ(service.line.find("control"), std::string::npos) << service.line;
    }
    RunningService service({"--address", "127.0.0.3", "--database", folder.host("accounts.sqlite"),
                            "--certificate-out", folder.host("service.pem"), "--control"},
                           folder);
    ASSERT_GT(service.program.pid, 0);
    ASSERT_EQ(service.fields, 3) << service.line;
    // The file is read right after the port line, so it must be written by then. Clients use it as
    // their CA file, hence the check that it holds no private key.
    EXPECT_NE(folder.read("service.pem").find("BEGIN CERTIFICATE"), std::string::npos);
    EXPECT_EQ(folder.read("service.pem").find("PRIVATE KEY"), std::string::npos);

    // Without the secret key first, nothing is done and the channel closes.
    for (const std::string& first :
         {std::string("account a@example.org pw Aragorn"), std::string("secret Qx7pLM"),
          std::string("secret "), std::string("secret Qx7pLm2")}) {
        // The four first lines are: no secret at all, one letter in the wrong case, an empty
        // secret, and the right secret with a character added. So the match must be exact, not a
        // matter of prefix or case.
        const int fd = connect_control(service.control);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_lines(fd, first + "\naccount b@example.org pw Boromir\naccounts\n"));
        EXPECT_EQ(read_line(fd), "error the control channel needs \"secret KEY\"") << first;
        // Reading until the close must give nothing: the two commands sent in the same packet of
        // lines get no answer after the error.
        EXPECT_EQ(read_line(fd, true), "") << first << ": the channel stays closed";
        close(fd);
    }
    // Zero accounts shows that the commands following a refused first line were not carried out
    // either.
    EXPECT_EQ(service.command("accounts"), "ok 0");

    const int fd = connect_control(service.control);
    ASSERT_GE(fd, 0);
    // Three lines in one send give three answers in order: one for the secret, one for the new
    // account and then the count.
    ASSERT_TRUE(send_lines(fd, "secret Qx7pLm\naccount a@example.org pw Aragorn\naccounts\n"));
    EXPECT_EQ(read_line(fd), "ok");
    EXPECT_EQ(read_line(fd), "ok");
    EXPECT_EQ(read_line(fd), "ok 1");
    close(fd);
}

TEST(MatchmakingServiceProgram, HelpNamesTheOptionsAndTheSharedSecret)
{
    test_support::TempTree folder;
    // The null secret shows that help is available without the variable being set.
    ServiceProgram service = start_service_program({"--help"}, folder.path(), nullptr);
    ASSERT_GT(service.pid, 0);
    // The output is drained before the wait; a child blocked on a full pipe would otherwise never
    // exit.
    const std::string out = read_line(service.out, true);
    EXPECT_EQ(wait_exit(service.pid), 0);
    for (const char* part : {"--address", "--port", "--database", "--certificate-out", "--group",
                             "--hash-iterations", "--control", "PELM_MM_SECRET", "host", "guest", "600000"})
        EXPECT_NE(out.find(part), std::string::npos) << part << " in:\n" << out;
    EXPECT_EQ(out.find("missing value"), std::string::npos) << out;
    close(service.out);
    close(service.err);
}

TEST(MatchmakingServiceProgram, HashesNewPasswordsWithTheCurrentAdvice)
{
    test_support::TempTree folder;
    RunningService service(
        {"--address", "127.0.0.3", "--database", folder.host("accounts.sqlite"), "--control"}, folder);
    ASSERT_EQ(service.fields, 3) << service.line;
    ASSERT_EQ(service.command("account a@example.org Anduril1 Aragorn Elessar"), "ok");
    // No --hash-iterations is given, so this is the program's default, the same number the help
    // text must name.
    EXPECT_EQ(service.command("hash_iterations a@example.org"), "ok 600000");
}

TEST(MatchmakingServiceProgram, OlderHashesStillVerifyAndAreStrengthenedAtLogin)
{
    test_support::TempTree folder;
    const std::string database = folder.host("accounts.sqlite");
    {
        // The first program stores the account with 1000 rounds. Its scope has to end before the
        // second starts on the same database file.
        RunningService old_service(
            {"--address", "127.0.0.3", "--database", database, "--hash-iterations", "1000", "--control"},
            folder);
        ASSERT_EQ(old_service.fields, 3) << old_service.line;
        ASSERT_EQ(old_service.command("account a@example.org Anduril1 Aragorn Elessar"), "ok");
        EXPECT_EQ(old_service.command("hash_iterations a@example.org"), "ok 1000");
    }
    RunningService service({"--address", "127.0.0.3", "--database", database, "--hash-iterations", "2000",
                            "--certificate-out", folder.host("service.pem"), "--control"},
                           folder);
    ASSERT_EQ(service.fields, 3) << service.line;
    plat::mm::ServiceEndpoint endpoint;
    endpoint.host = "127.0.0.3";
    endpoint.port = service.port;
    // The client checks the service against the certificate that this same run has just written,
    // so the path must match --certificate-out.
    endpoint.ca_file = folder.host("service.pem");
    endpoint.secret = program_secret;
    endpoint.game_name = "vornsheld";
    // A wrong password changes nothing; the right one verifies against the
    // old row, which is then hashed again; it still verifies after that.
    struct Login
    {
        const char* password;
        bool ok;
        const char* iterations;
    };
    // The stored rounds go 1000, 2000, 2000: the failed login leaves the row alone, the first good
    // one rehashes it with the new setting, and the last proves that the new hash verifies.
    for (const Login& login : {Login{"Narsil0", false, "ok 1000"}, Login{"Anduril1", true, "ok 2000"},
                               Login{"Anduril1", true, "ok 2000"}}) {
        plat::mm::ChatClient chat(endpoint);
        int calls = 0;
        bool ok = false;
        chat.connect_login(19, "", "Aragorn", "Elessar", login.password, nullptr, [&](bool good, int) {
            ++calls;
            ok = good;
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // The login advances through think, so the loop keeps calling it until the callback has
        // run or 20 seconds have passed.
        while (calls == 0 && std::chrono::steady_clock::now() < deadline) {
            chat.think();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Catches both a timeout, with 0 calls, and a callback that ran more than once.
        ASSERT_EQ(calls, 1) << login.password;
        EXPECT_EQ(ok, login.ok) << login.password;
        chat.disconnect();
        EXPECT_EQ(service.command("hash_iterations a@example.org"), login.iterations) << login.password;
    }
}

TEST(MatchmakingServiceProgram, RefusesBadOptionsWithAUsageMessage)
{
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--port", "http"}, std::vector<std::string>{"--colour", "blue"},
          std::vector<std::string>{"--database"}, std::vector<std::string>{"--address", "nowhere"},
          std::vector<std::string>{"--group", "0:Lobby"}, std::vector<std::string>{"--group", "7"},
          std::vector<std::string>{"--hash-iterations", "0"}}) {
        test_support::TempTree folder;
        // The secret is set as usual, so a missing one can't be the cause of the refusal. The
        // cases cover a port that isn't a number, an unknown option, an option without its value,
        // a bad address, group id 0, a group without a name, and zero rounds.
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

namespace {

// Clients that leave while the service still writes to them must not end
// the service (a write to a closed connection raises SIGPIPE unless the
// service asks otherwise).
TEST(MatchmakingServiceProgram, ClientsLeavingMidAnswerDoNotStopIt)
{
    test_support::TempTree folder;
    RunningService service({"--address", "127.0.0.3", "--database", folder.host("accounts.sqlite"),
                            "--certificate-out", folder.host("service.pem"), "--group", "7:Tavern",
                            "--control"},
                           folder);
    ASSERT_EQ(service.fields, 3) << service.line;
    plat::mm::ServiceEndpoint endpoint;
    endpoint.host = "127.0.0.3";
    endpoint.port = service.port;
    endpoint.ca_file = folder.host("service.pem");
    endpoint.secret = program_secret;
    endpoint.game_name = "vornsheld";
    for (int i = 0; i < 30; ++i) {
        plat::mm::ChatClient chat(endpoint);
        bool answered = false;
        std::vector<std::pair<int, std::string>> listed;
        chat.group_list([&](bool, const std::vector<std::pair<int, std::string>>& groups) {
            answered = true;
            listed = groups;
        });
        // The first client waits for its answer; the others leave as soon
        // as their requests are on the way, with many answers still to come.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (int round = 0; !answered && std::chrono::steady_clock::now() < deadline; ++round) {
            chat.think();
            // Later clients stop after 4 + i % 5 calls of think, so between 4 and 8, which spreads
            // their departure over different stages of the connection. They also stop earlier if
            // the answer arrives.
            if (i > 0 && round > 2 + i % 5)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (i == 0) {
            ASSERT_TRUE(answered);
            EXPECT_EQ(listed, (std::vector<std::pair<int, std::string>>{{7, "Tavern"}}));
        } else {
            // Queues 50 more requests, gives them a single think to get out, and then lets the
            // client be destroyed at the end of the iteration without waiting for answers.
            for (int request = 0; request < 50; ++request)
                chat.group_list([](bool, const std::vector<std::pair<int, std::string>>&) {});
            chat.think();
        }
    }
    EXPECT_EQ(service.command("accounts"), "ok 0") << "the service still answers";
    // Signal 0 delivers nothing; it only asks whether the process exists.
    EXPECT_EQ(kill(service.program.pid, 0), 0);
}

TEST(MatchmakingServiceProgram, RefusesToStartWithoutTheSecretKey)
{
    test_support::TempTree folder;
    ServiceProgram service = start_service_program({"--address", "127.0.0.3"}, folder.path(), nullptr);
    ASSERT_GT(service.pid, 0);
    const std::string err = read_line(service.err, true);
    // The exact status 2 is expected here, while RefusesBadOptionsWithAUsageMessage accepts any
    // non-zero one.
    EXPECT_EQ(wait_exit(service.pid), 2);
    EXPECT_NE(err.find("PELM_MM_SECRET"), std::string::npos) << err;
    close(service.out);
    close(service.err);
}

} // namespace
