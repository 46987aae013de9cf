// The password reminder reading the replies of its two pages, "Enc.aspx"
// and "Send.aspx", served by a fake HTTP client. The first byte chooses the
// set-up: bit 0 a hardwired key ("k3y"), bits 1-3 the encryption method,
// bits 4-6 the encoding method. Then two records (fuzz_mm::Records), the
// replies of the two pages in turn: the selector is the HTTP result (0 a
// page; taken modulo 18) and the bytes the body. Whatever comes back, each
// step either succeeds or fails with an error text, the values kept from a
// reply stay within its 64-byte buffer, and the address sent goes into the
// URL percent-encoded.
#include "fuzz/support/fuzz_records.h"
#include "matchmaking/password_reminder.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

class PasswordReminderFuzzPages : public plat::mm::HttpClient
{
  public:
    plat::mm::HttpReply get(const std::string& url) override
    {
        urls.push_back(url);
        if (replies.empty())
            return {plat::mm::http_connect_failed, {}};
        plat::mm::HttpReply reply = std::move(replies.front());
        replies.erase(replies.begin());
        return reply;
    }
    std::vector<plat::mm::HttpReply> replies;
    std::vector<std::string> urls;
};

void password_reminder_check_url(const std::string& url)
{
    const std::size_t query = url.find('?');
    if (query == std::string::npos)
        std::abort();
    for (std::size_t i = query; i < url.size(); ++i) {
        const auto c = static_cast<unsigned char>(url[i]);
        if (c <= ' ' || c >= 127 || c == '#')
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const bool hardwired = (data[0] & 1) != 0;
    const int encryption = (data[0] >> 1) & 7;
    const int encoding = (data[0] >> 4) & 7;
    PasswordReminderFuzzPages pages;
    fuzz_mm::Records records{data + 1, size - 1};
    std::uint8_t result = 0;
    std::string_view body;
    while (pages.replies.size() < 2 && records.next(result, body))
        pages.replies.push_back({result % 18, std::string(body)});

    tvx::PasswordReminder reminder(pages, "https://127.0.0.3:4430");
    auto check = [&reminder](bool ok) {
        if (ok == !reminder.error().empty())
            std::abort();
        reminder.set_error("");
        const std::size_t limit = tvx::PasswordReminder::reply_buffer_size;
        if (reminder.reply().size() > limit || reminder.cv().size() > std::max<std::size_t>(limit, 1) ||
            (reminder.key() != "k3y" && reminder.key().size() > limit))
            std::abort();
    };
    const bool ready = reminder.init(hardwired, "k3y", encryption, encoding);
    check(ready);
    if (!ready)
        return 0;
    if (!hardwired) {
        const bool ok = reminder.request_encoding();
        check(ok);
        if (!ok)
            return 0;
    }
    const bool sent = reminder.send("forgot", "ann@example.com");
    check(sent);
    if (!reminder.send_url().empty())
        password_reminder_check_url(reminder.send_url());
    if (pages.urls.size() > 2)
        std::abort();
    return 0;
}
