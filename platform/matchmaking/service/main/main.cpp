// pelm_matchmaking_service: the project's matchmaking service, served on
// one (loopback) address until it is interrupted. --help lists the options.
#include "platform/matchmaking/service/loopback_service.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

// The handler and the loop in main share only this flag. volatile sig_atomic_t is the type the
// language lets a signal handler write, so the handler does nothing else.
volatile std::sig_atomic_t stop_requested = 0;

void request_stop(int)
{
    stop_requested = 1;
}

const char* const help_text =
    "usage: pelm_matchmaking_service [options]\n"
    "Serves the game's matchmaking (chat login, accounts, rooms, hosted games, the\n"
    "password-reminder pages) until it is interrupted, and prints its ports:\n"
    "  port P web W            (and \" control C\" with --control)\n"
    "P carries the TLS sessions and the availability probe, W the HTTPS reminder pages.\n"
    "\n"
    "Options:\n"
    "  --address A             IPv4 address to serve on (default 127.0.0.3)\n"
    "  --port P                port of the sessions and the probe (default: any free one)\n"
    "  --database FILE         SQLite file of the accounts (default matchmaking_accounts.sqlite)\n"
    "  --certificate-out FILE  writes the service's public certificate, for the game's\n"
    "                          PELM_MM_CA_FILE\n"
    "  --group ID:NAME         a group room (repeatable; ID a nonzero number)\n"
    "  --hash-iterations N     PBKDF2 rounds for new password hashes (default 600000)\n"
    "  --control               opens the test control channel on a loopback address; a\n"
    "                          client's first line must be \"secret KEY\"\n"
    "  --help                  this text\n"
    "\n"
    "Environment:\n"
    "  PELM_MM_SECRET          the game's secret key (required). The service, the host and\n"
    "                          every guest must have the same value: the game proves with it\n"
    "                          that it is the game (the title challenge of each session),\n"
    "                          and the control channel asks for it. Any text the copies\n"
    "                          agree on, for example Qx7pLm.\n";

// Returns the exit status 2, so main can leave with "return usage(...)". Failures thrown by the
// service end with 1 and an interrupted run with 0. The callers pass c_str() of a temporary
// string, which lives until this call has returned.
int usage(const char* problem)
{
    std::fprintf(stderr, "pelm_matchmaking_service: %s\n", problem);
    std::fprintf(stderr, "usage: pelm_matchmaking_service [--address A] [--port P] [--database FILE] "
                         "[--certificate-out FILE] [--group ID:NAME] [--hash-iterations N] [--control] "
                         "[--help]\n");
    return 2;
}

// A whole decimal number in [low, high].
bool parse_number(const std::string& text, long low, long high, long& value)
{
    char* end = nullptr;
    // strtol reports overflow only through errno and never clears it, so an old ERANGE would
    // otherwise refuse a good number.
    errno = 0;
    value = std::strtol(text.c_str(), &end, 10);
    // The first test refuses text without digits, the second a tail such as in "80x". value is
    // written even when the result is false, so callers use it only after true.
    return end != text.c_str() && *end == '\0' && errno == 0 && value >= low && value <= high;
}

} // namespace

int main(int argc, char** argv)
{
    plat::mm::ServiceOptions options;
    options.database = "matchmaking_accounts.sqlite";
    std::string certificate_out;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        // Answered inside the loop, before the secret is looked for, so the help also works
        // without PELM_MM_SECRET.
        if (option == "--help" || option == "-h") {
            std::fputs(help_text, stdout);
            return 0;
        }
        if (option == "--control") {
            options.control_channel = true;
            continue;
        }
        // From here on an option takes a value. The test must come before the ++i below, which
        // would otherwise step to the null pointer that ends argv.
        if (i + 1 >= argc)
            return usage(("missing value after " + option).c_str());
        const std::string value = argv[++i];
        long number = 0;
        if (option == "--address") {
            options.address = value;
        } else if (option == "--port") {
            if (!parse_number(value, 0, 65535, number))
                return usage(("bad port \"" + value + "\"").c_str());
            options.port = static_cast<int>(number);
        } else if (option == "--database") {
            options.database = value;
        } else if (option == "--certificate-out") {
            certificate_out = value;
        } else if (option == "--group") {
            // Splits at the first colon, so a name may hold more of them: "5:a:b" gives the ID 5
            // and the name "a:b". An empty name is refused here, an empty ID by parse_number.
            const std::size_t colon = value.find(':');
            // The lower bound is written as a subtraction because 2147483648 does not fit a 32-bit
            // long. The range makes the later cast to int exact.
            if (colon == std::string::npos || colon + 1 == value.size() ||
                !parse_number(value.substr(0, colon), -2147483647L - 1, 2147483647L, number) || number == 0)
                return usage(("bad group \"" + value + "\" (ID:NAME, ID a nonzero number)").c_str());
            options.groups.emplace_back(static_cast<int>(number), value.substr(colon + 1));
        } else if (option == "--hash-iterations") {
            if (!parse_number(value, 1, 10000000, number))
                return usage(("bad hash iterations \"" + value + "\"").c_str());
            options.hash_iterations = static_cast<int>(number);
        } else {
            return usage(("unknown option " + option).c_str());
        }
    }
    // getenv returns null for an unset variable, and a std::string must not be built from null. An
    // unset variable leaves the option at its default for the test below.
    if (const char* secret = std::getenv("PELM_MM_SECRET"))
        options.secret = secret;
    if (options.secret.empty())
        return usage("PELM_MM_SECRET must hold the game's secret key (see --help)");
    try {
        plat::mm::LoopbackService service(options);
        // The stream is closed at the end of this block, before the ports are printed, so whoever
        // waits for the port line finds the certificate already written.
        if (!certificate_out.empty()) {
            std::ofstream out(certificate_out, std::ios::binary | std::ios::trunc);
            out << service.certificate_pem();
            // A stream that could not be opened stays in the failed state, so this one test also
            // catches a path that cannot be created.
            if (!out)
                return usage(("cannot write \"" + certificate_out + "\"").c_str());
        }
        if (service.control_port() != 0)
            std::printf("port %d web %d control %d\n", service.port(), service.web_port(),
                        service.control_port());
        else
            std::printf("port %d web %d\n", service.port(), service.web_port());
        // Output into a pipe or file is held back in a buffer, and the loop below may run for
        // long; without the flush a parent process would wait for the ports.
        std::fflush(stdout);
        // Installed only once the service is up: a signal during the start still has its default
        // effect and ends the process at once.
        std::signal(SIGINT, request_stop);
        std::signal(SIGTERM, request_stop);
        // The flag is looked at between steps, so a signal lets the running step finish. The loop
        // then ends normally and the service's destructor runs before the exit with 0.
        while (stop_requested == 0)
            service.step(200);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "pelm_matchmaking_service: %s\n", error.what());
        return 1;
    }
    return 0;
}
