// pelm_matchmaking_service [--address A] [--port P] [--database FILE]
//                          [--certificate-out FILE]
// Serves matchmaking on loopback until it is interrupted. The game's secret
// key comes from PELM_MM_SECRET. Prints one line with its ports:
//   port P web W control C
// --certificate-out writes the service's (public) certificate, for clients
// to trust through PELM_MM_CA_FILE.
#include "platform/matchmaking/service/loopback_service.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

volatile std::sig_atomic_t stop_requested = 0;

void request_stop(int)
{
    stop_requested = 1;
}

int usage(const char* problem)
{
    std::fprintf(stderr, "pelm_matchmaking_service: %s\n", problem);
    std::fprintf(stderr, "usage: pelm_matchmaking_service [--address A] [--port P] [--database FILE] "
                         "[--certificate-out FILE]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    plat::mm::ServiceOptions options;
    options.database = "matchmaking_accounts.sqlite";
    std::string certificate_out;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc)
            return usage(("missing value after " + option).c_str());
        const std::string value = argv[++i];
        if (option == "--address") {
            options.address = value;
        } else if (option == "--port") {
            char* end = nullptr;
            const long port = std::strtol(value.c_str(), &end, 10);
            if (end == value.c_str() || *end != '\0' || port < 0 || port > 65535)
                return usage(("bad port \"" + value + "\"").c_str());
            options.port = static_cast<int>(port);
        } else if (option == "--database") {
            options.database = value;
        } else if (option == "--certificate-out") {
            certificate_out = value;
        } else {
            return usage(("unknown option " + option).c_str());
        }
    }
    if (const char* secret = std::getenv("PELM_MM_SECRET"))
        options.secret = secret;
    try {
        plat::mm::LoopbackService service(options);
        if (!certificate_out.empty()) {
            std::ofstream out(certificate_out, std::ios::binary | std::ios::trunc);
            out << service.certificate_pem();
            if (!out)
                return usage(("cannot write \"" + certificate_out + "\"").c_str());
        }
        std::printf("port %d web %d control %d\n", service.port(), service.web_port(),
                    service.control_port());
        std::fflush(stdout);
        std::signal(SIGINT, request_stop);
        std::signal(SIGTERM, request_stop);
        while (stop_requested == 0)
            service.step(200);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "pelm_matchmaking_service: %s\n", error.what());
        return 1;
    }
    return 0;
}
