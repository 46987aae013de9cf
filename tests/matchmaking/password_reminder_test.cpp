/*
 * Drives PasswordReminder through its two-step exchange without a network. init fixes the methods,
 * or a key given up front; request_encoding fetches a value, two method numbers and a key word;
 * send then uses them to protect the address and build the second URL. Each test queues the
 * replies before the call that consumes them, then compares the recorded URLs, the accessors and
 * the exact error text. The last test covers the static text helpers on their own.
 */
#include "matchmaking/password_reminder.h"

#include "platform/matchmaking/text_codecs.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace {

using tvx::PasswordReminder;

// Answers GETs from a script of replies and keeps the URLs it was asked.
class ScriptedReminderPages final : public plat::mm::HttpClient
{
  public:
    plat::mm::HttpReply get(const std::string& url) override
    {
        // The URL is kept before the script is looked at, so a request with no scripted reply
        // still shows up; InitChecksKeyAndMethods relies on this when it expects no URLs.
        urls.push_back(url);
        // An unscripted request becomes a connection failure. Without this check, front() on an
        // empty deque would be undefined behaviour.
        if (replies.empty())
            return {plat::mm::http_connect_failed, {}};
        plat::mm::HttpReply reply = replies.front();
        replies.pop_front();
        return reply;
    }

    void answer(std::string body) { replies.push_back({plat::mm::http_ok, std::move(body)}); }

    std::deque<plat::mm::HttpReply> replies;
    std::vector<std::string> urls;
};

class PasswordReminderTest : public ::testing::Test
{
  protected:
    // Declared before the reminder because members are built in declaration order and the
    // reminder's constructor takes the pages.
    ScriptedReminderPages pages;
    PasswordReminder reminder{pages, "https://127.0.0.3:4430"};
};

TEST_F(PasswordReminderTest, EncodingRequestReadsMethodsValueAndKey)
{
    ASSERT_TRUE(reminder.init(false, "", 1, 1));
    // CR LF, a space and a lone LF all separate words here. The order is OK, value, encryption
    // method, encoding method, key.
    pages.answer("OK\r\nabc 1\n1 secretkey\n");
    ASSERT_TRUE(reminder.request_encoding()) << reminder.error();
    EXPECT_EQ(pages.urls.at(0), "https://127.0.0.3:4430/password/Enc.aspx?cry=1&cod=1");
    EXPECT_EQ(reminder.cv(), "abc");
    EXPECT_EQ(reminder.key(), "secretkey");
    EXPECT_EQ(reminder.encryption_method(), 1);
    EXPECT_EQ(reminder.encoding_method(), 1);
    EXPECT_EQ(reminder.reply(), "OK");
}

TEST_F(PasswordReminderTest, BadEncodingRepliesFailWithoutReadingMissingWords)
{
    const std::string not_ok =
        "Error: bad buffer received from query to Enc.aspx\nMessage did not contain 'OK'";
    struct Case
    {
        plat::mm::HttpReply reply;
        std::string error;
    };
    // The explicit length of 3 keeps the bytes after the zero; the body still counts as empty
    // because text ends at its first zero byte. OKAY shows that the first word must match whole. A
    // failed status with an empty body gives the "bad buffer" error, not the "empty buffer" one.
    // The last case has both methods but lacks the key word that encryption method 1 needs.
    const Case cases[] = {
        {{plat::mm::http_ok, ""}, "Error: empty buffer received from query to Enc.aspx"},
        {{plat::mm::http_ok, std::string("\0OK", 3)}, "Error: empty buffer received from query to Enc.aspx"},
        {{plat::mm::http_ok, "NO x 1 1 k"}, not_ok},
        {{plat::mm::http_ok, "OKAY x 1 1 k"}, not_ok},
        {{plat::mm::http_not_found, ""}, not_ok},
        {{plat::mm::http_ok, "OK"}, not_ok},
        {{plat::mm::http_ok, "OK x 1"}, not_ok},
        {{plat::mm::http_ok, "OK x 1 1"}, not_ok},
    };
    for (const Case& c : cases) {
        // A fresh script and reminder for each case keep an earlier error or leftover reply from
        // deciding a later one.
        ScriptedReminderPages scripted;
        scripted.replies.push_back(c.reply);
        PasswordReminder r(scripted, "https://h");
        ASSERT_TRUE(r.init(false, "", 1, 1));
        EXPECT_FALSE(r.request_encoding()) << c.reply.body;
        EXPECT_EQ(r.error(), c.error) << c.reply.body;
    }
    // Without encryption no key word is needed.
    pages.answer("OK x 0 1");
    ASSERT_TRUE(reminder.init(false, "", 1, 1));
    EXPECT_TRUE(reminder.request_encoding()) << reminder.error();
}

TEST_F(PasswordReminderTest, InitChecksKeyAndMethods)
{
    // With true the caller supplies the key itself, so an empty one is refused; with false the
    // same empty string is accepted, as the other tests show.
    EXPECT_FALSE(reminder.init(true, "", 1, 1));
    EXPECT_EQ(reminder.error(), "Error: emtpy key");
    EXPECT_FALSE(reminder.init(false, "", 8, 1));
    EXPECT_EQ(reminder.error(),
              "Error: Bad encoding method or encrypting method\nPlease check your method selections");
    EXPECT_FALSE(reminder.init(false, "", 1, -1));
    ASSERT_TRUE(reminder.init(true, "k", 0, 0));
    EXPECT_EQ(reminder.cv(), ".");
    // A reminder set up with its own key has nothing to ask for. The refusal comes before any
    // request, which the empty URL list confirms.
    EXPECT_FALSE(reminder.request_encoding());
    EXPECT_EQ(reminder.error(), "Error: Using Request method when hardwired");
    EXPECT_TRUE(pages.urls.empty());
}

TEST_F(PasswordReminderTest, SendProtectsTheAddressAndEncodesTheQuery)
{
    ASSERT_TRUE(reminder.init(false, "", 1, 1));
    pages.answer("OK c.v 1 1 key16bytes......");
    ASSERT_TRUE(reminder.request_encoding());
    pages.answer("sent\r\n");
    ASSERT_TRUE(reminder.send("my template+\x1F", "player@example.org")) << reminder.error();
    // The expected text is built with the same codecs, so this checks the order (encrypt with the
    // key from the reply, then base64url) and not the algorithms themselves.
    const std::string protected_email =
        plat::mm::base64url_encode(plat::mm::xxtea_encrypt("player@example.org", "key16bytes......"));
    EXPECT_EQ(pages.urls.at(1),
              "https://127.0.0.3:4430/password/Send.aspx?template=my%20template%2B%1F&email=" +
                  protected_email + "&cv=c.v");
    EXPECT_EQ(reminder.reply(), "sent");
}

TEST_F(PasswordReminderTest, UnprotectedAddressesAndTheValuePair)
{
    struct Case
    {
        std::string encoding_reply;
        std::string query_tail;
    };
    // Method 0 leaves the address as it is, with the @ unescaped. Encoding method 1 alone turns
    // the three bytes of a@b into the four characters YUBi. Neither reply needs a key word.
    const Case cases[] = {
        {"OK . 0 0", "&email=a@b&cv=."},
        {"OK - 0 1", "&email=YUBi&cv=-"},
    };
    for (const Case& c : cases) {
        ScriptedReminderPages scripted;
        PasswordReminder r(scripted, "http://h");
        ASSERT_TRUE(r.init(false, "", 1, 1));
        scripted.answer(c.encoding_reply);
        ASSERT_TRUE(r.request_encoding());
        scripted.answer("sent");
        ASSERT_TRUE(r.send("t", "a@b")) << r.error();
        EXPECT_EQ(scripted.urls.at(1), "http://h/password/Send.aspx?template=t" + c.query_tail);
    }
    // No value and no methods: no pair at all.
    ScriptedReminderPages scripted;
    PasswordReminder r(scripted, "http://h");
    ASSERT_TRUE(r.init(false, "", 0, 0));
    scripted.answer("sent");
    // send works without request_encoding here, so its URL is the first one recorded.
    ASSERT_TRUE(r.send("t", "a@b"));
    EXPECT_EQ(scripted.urls.at(0), "http://h/password/Send.aspx?template=t&email=a@b");
}

TEST_F(PasswordReminderTest, SendFailuresNameTheirCause)
{
    struct Case
    {
        std::string encoding_reply;
        std::string template_name;
        std::string email;
        plat::mm::HttpReply send_reply;
        std::string error;
    };
    // 250 letters plus the 5 of "@b.cd" make 255 characters, which is refused;
    // LongAddressesAreEncodedWhole sends 205 successfully.
    const std::string long_email = std::string(250, 'a') + "@b.cd";
    // Cases with {} fail for a reason that doesn't depend on the reply. -4294967295 is 1 - 2^32,
    // so it would also wrap to 1. A reply of blanks alone counts as empty, and a bad reply is
    // quoted from its first line with text, without leading blanks.
    const Case cases[] = {
        {"OK c 1 1 k", "", "a@b", {}, "Error: empty template used"},
        {"OK c 1 1 k", "t", "", {}, "Error: empty email address used\n"},
        {"OK c 1 1 k", "t", long_email, {}, "Error: email address too long"},
        {"OK c 2 1 k", "t", "a@b", {}, "Error: encryption algorithm not supported"},
        {"OK c 1 2 k", "t", "a@b", {}, "Error: encoding algorithm not supported"},
        // A method number past any int is no method this client has; it
        // does not wrap round to one it has (2^32 + 1 would be 1).
        {"OK c 4294967297 1 k", "t", "a@b", {}, "Error: encryption algorithm not supported"},
        {"OK c 1 -4294967295 k", "t", "a@b", {}, "Error: encoding algorithm not supported"},
        {"OK c 1 1 k",
         "t",
         "a@b",
         {plat::mm::http_ok, " \r\n "},
         "Error: empty buffer received from query to Send.aspx"},
        {"OK c 1 1 k",
         "t",
         "a@b",
         {plat::mm::http_ok, "\r\n  nope at all\r\nmore"},
         "Error: bad buffer received from query to Send.aspx\nMessage did not contain 'sent':\nnope at all"},
        {"OK c 1 1 k",
         "t",
         "a@b",
         {plat::mm::http_server_error, ""},
         "Error: bad buffer received from query to Send.aspx\nMessage did not contain 'sent':\nServer Error"},
    };
    for (const Case& c : cases) {
        ScriptedReminderPages scripted;
        PasswordReminder r(scripted, "http://h");
        ASSERT_TRUE(r.init(false, "", 1, 1));
        scripted.answer(c.encoding_reply);
        // Unsupported method numbers are accepted at this stage; it is send that refuses them.
        ASSERT_TRUE(r.request_encoding());
        scripted.replies.push_back(c.send_reply);
        EXPECT_FALSE(r.send(c.template_name, c.email));
        EXPECT_EQ(r.error(), c.error);
    }
}

TEST_F(PasswordReminderTest, LongAddressesAreEncodedWhole)
{
    // Cipher text with zero bytes and far past 93 bytes is encoded whole.
    ASSERT_TRUE(reminder.init(true, "k", 1, 1));
    pages.answer("sent");
    const std::string email = std::string(200, 'a') + "@b.cd";
    ASSERT_TRUE(reminder.send("t", email));
    EXPECT_EQ(reminder.email(), plat::mm::base64url_encode(plat::mm::xxtea_encrypt(email, "k")));
    // The 205 characters encrypt to 208 bytes, a multiple of four. Integer division gives (208 +
    // 2) / 3 = 70 groups, so 280 characters.
    EXPECT_EQ(reminder.email().size(), 4 * ((208 + 2) / 3));
}

TEST(PasswordReminderText, UrlEncodingAndReplyBuffer)
{
    std::string text = "a#<>\"%{}|\\^~[]`+ z&=?/\x7F\xE9";
    // Encodes in place. The characters &, =, ? and / stay as they are, so a whole query can be
    // passed through.
    ASSERT_TRUE(PasswordReminder::url_encode(text));
    EXPECT_EQ(text, "a%23%3C%3E%22%25%7B%7D%7C%5C%5E%7E%5B%5D%60%2B%20z&=?/%7F%E9");
    std::string empty;
    EXPECT_FALSE(PasswordReminder::url_encode(empty));
    EXPECT_EQ(empty, "");

    EXPECT_EQ(PasswordReminder::reply_text({plat::mm::http_ok, std::string(100, 'x')}), std::string(64, 'x'));
    EXPECT_EQ(PasswordReminder::reply_text({plat::mm::http_ok, std::string("ab\0cd", 5)}), "ab");
    // A failure code selects a fixed message and the body is ignored. Codes 13 and 17 share the
    // fallback text.
    const std::pair<int, std::string> failures[] = {
        {1, "Out of Memory"},   {6, "Connection Failed"}, {7, "Bad Responce"},    {10, "Forbidden!"},
        {13, "Unknown Error!"}, {16, "File is Too Big!"}, {17, "Unknown Error!"},
    };
    for (const auto& [code, message] : failures)
        EXPECT_EQ(PasswordReminder::reply_text({code, "ignored"}), message);
}

} // namespace
