// Copies of the demo that tests run side by side: each copy a test makes
// binds and greets a port of its own, so that what runs beside it never
// changes how it ends, and stray datagrams on its port end nothing.
#include "application/support/pelm_process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Datagrams that are no packet of the game, and the start of one that is
// cut short, sent to a port on both loopback addresses the demo greets on.
class StrayDatagrams
{
  public:
    explicit StrayDatagrams(int port) : port_(port), socket_(::socket(AF_INET, SOCK_DGRAM, 0)) {}
    ~StrayDatagrams()
    {
        if (socket_ >= 0)
            ::close(socket_);
    }
    StrayDatagrams(const StrayDatagrams&) = delete;
    StrayDatagrams& operator=(const StrayDatagrams&) = delete;

    void send_round()
    {
        static const std::vector<std::string> payloads = {
            std::string(),
            std::string(1, '\xff'),
            "hello",
            std::string(4, '\0') + "\x01\x02\x03",
            std::string(1400, '\xa5'),
            std::string("\x00\x00\x00\x01\xff\xff\xff\xff\x7f", 9),
        };
        for (const char* address : {"127.0.0.1", "127.0.0.2"}) {
            sockaddr_in to = {};
            to.sin_family = AF_INET;
            to.sin_port = htons(static_cast<std::uint16_t>(port_));
            ::inet_pton(AF_INET, address, &to.sin_addr);
            const std::string& payload = payloads[round_ % payloads.size()];
            if (::sendto(socket_, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                         sizeof to) >= 0)
                ++sent_;
        }
        ++round_;
    }
    int sent() const { return sent_; }

  private:
    int port_;
    int socket_;
    std::size_t round_ = 0;
    int sent_ = 0;
};

// The lines of a report that remote calls write (the role, the host's
// crates, a lost client, what the matchmaking service listed).
std::vector<std::string> network_lines(const std::string& report)
{
    std::vector<std::string> lines;
    std::istringstream in(report);
    for (std::string line; std::getline(in, line);)
        for (const char* head : {"network: ", "host crates at ", "matchmaking: "})
            if (line.rfind(head, 0) == 0)
                lines.push_back(line);
    return lines;
}

// What each line of a report tells (its text up to the first ':' or digit):
// the values of bodies that are still settling when the report is written
// vary with the machine's speed, which lines the report has do not.
std::vector<std::string> report_outline(const std::string& report)
{
    std::vector<std::string> heads;
    std::istringstream in(report);
    for (std::string line; std::getline(in, line);)
        heads.push_back(line.substr(0, line.find_first_of(":0123456789")));
    return heads;
}

struct DemoCopy
{
    std::string folder; // the demo copy; its run's working folder is <folder>_run
    std::map<std::string, std::string> env;
};

// Runs each copy alone, one after another; answers the reports.
std::vector<std::string> reports_alone(const std::vector<DemoCopy>& copies)
{
    std::vector<std::string> reports;
    for (const DemoCopy& copy : copies) {
        SCOPED_TRACE(copy.folder + " alone");
        std::filesystem::remove(copy.folder + "/report.txt");
        const PelmResult result = run_pelm({"-s", "-q", "-d", copy.folder}, copy.folder + "_run", copy.env);
        EXPECT_EQ(result.exit_code, 255) << result.err;
        EXPECT_FALSE(std::filesystem::exists(copy.folder + "_run/crashlog.txt"));
        reports.push_back(read_file(copy.folder + "/report.txt"));
        EXPECT_FALSE(reports.back().empty()) << "no report";
    }
    return reports;
}

// A test's copy of the demo, a second one on the same port (as copies of
// two tests run side by side shared the demo's port) and a third, made the
// same way, run as the README's host (on its own loopback address), all run
// at once while stray datagrams arrive on the shared port: each ends as it
// does alone, with a report of the same lines and the same network lines,
// and none of them crashes. The host, on the port its copy was given, hears
// nothing of the others; copies that shared one port with it would take it
// for their host or client.
TEST(DemoNetworkPort, CopiesRunSideBySideEndAsTheyDoAlone)
{
    ScratchDir dir("demo_network_port");
    const DemoCopy copy{dir.path() + "/copy", fixed_frame_step};
    const DemoCopy neighbour{dir.path() + "/neighbour", fixed_frame_step};
    std::map<std::string, std::string> host_env = fixed_frame_step;
    host_env["PELM_NETWORK_BIND"] = "127.0.0.2";
    const DemoCopy host{dir.path() + "/host", host_env};
    const std::vector<const DemoCopy*> all = {&copy, &neighbour, &host};
    for (const DemoCopy* c : all) {
        copy_demo_files(c->folder);
        std::filesystem::create_directories(c->folder + "_run");
    }
    // Each copy a test makes has a port of its own.
    const int port = std::stoi(read_file(copy.folder + "/net_port.txt"));
    EXPECT_NE(port, 27960);
    EXPECT_NE(read_file(neighbour.folder + "/net_port.txt"), read_file(copy.folder + "/net_port.txt"));
    EXPECT_NE(read_file(host.folder + "/net_port.txt"), read_file(copy.folder + "/net_port.txt"));
    set_demo_port(neighbour.folder, port);

    const std::vector<std::string> alone = reports_alone({copy, host});
    ASSERT_EQ(alone.size(), 2u);
    EXPECT_NE(alone[1].find("network: host, clients 0\r\n"), std::string::npos) << alone[1];
    EXPECT_EQ(alone[0].find("network:"), std::string::npos) << alone[0];

    for (const DemoCopy* c : all)
        std::filesystem::remove(c->folder + "/report.txt");
    std::vector<PelmProcess> processes;
    for (const DemoCopy* c : all)
        processes.push_back(
            start_pelm({"-s", "-q", "-d", c->folder}, c->folder + "_run", c->env, "side_by_side"));
    std::vector<PelmResult> results(processes.size());
    std::vector<bool> ended(processes.size(), false);
    StrayDatagrams stray(port);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    for (std::size_t left = processes.size(); left > 0 && std::chrono::steady_clock::now() < deadline;) {
        stray.send_round();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        for (std::size_t i = 0; i < processes.size(); ++i) {
            if (!ended[i] && pelm_ended(processes[i], results[i])) {
                ended[i] = true;
                --left;
            }
        }
    }
    for (std::size_t i = 0; i < processes.size(); ++i)
        if (!ended[i])
            results[i] = wait_pelm(processes[i]);
    EXPECT_GT(stray.sent(), 0);

    const char* const names[] = {"copy", "neighbour", "host"};
    for (std::size_t i = 0; i < processes.size(); ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(results[i].exit_code, 255) << results[i].err;
        EXPECT_FALSE(std::filesystem::exists(dir.path() + "/" + names[i] + "_run/crashlog.txt"));
    }
    const std::string reports[] = {read_file(copy.folder + "/report.txt"),
                                   read_file(neighbour.folder + "/report.txt"),
                                   read_file(host.folder + "/report.txt")};
    const std::string* const alone_reports[] = {&alone[0], &alone[0], &alone[1]};
    for (std::size_t i = 0; i < processes.size(); ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(network_lines(reports[i]), network_lines(*alone_reports[i])) << reports[i];
        EXPECT_EQ(report_outline(reports[i]), report_outline(*alone_reports[i])) << reports[i];
    }
}

} // namespace
