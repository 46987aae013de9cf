/*
 * Checks the text rules and the wire format of the matchmaking layer, without any network. Account
 * names are validated and repaired, and short texts are encrypted and encoded. Messages are turned
 * into length-prefixed frames and fed to a decoder that hands them out one by one. Hand-built
 * frames reach the error paths that the encoder avoids. The last test takes a decoded message
 * further, into a room event with checked arguments.
 */
#include "platform/matchmaking/nick_rules.h"
#include "platform/matchmaking/service_clients.h"
#include "platform/matchmaking/service_message.h"
#include "platform/matchmaking/service_protocol.h"
#include "platform/matchmaking/text_codecs.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace plat::mm;

// Nicks take 3 to 20 bytes, and some characters are refused only at the front: "@abc" fails while
// "a@b" passes. Spaces, backslashes, exclamation marks and bytes outside ASCII fail inside the
// nick too.
TEST(MatchmakingNickRules, NicksEmailsAndPasswordsFollowTheAccountRules)
{
    struct Case
    {
        std::string nick;
        bool valid;
    };
    const Case nicks[] = {
        {"abc", true},
        {"ab", false},
        {"1abc", false},
        {"ab c", false},
        {"ab\\c", false},
        {"@abc", false},
        {"+abc", false},
        {"#abc", false},
        {":abc", false},
        {"a@b", true},
        {std::string(20, 'x'), true},
        {std::string(21, 'x'), false},
        {"ab!c", false},
        {"ab\"c~", true},
        {"caf\xC3\xA9", false},
    };
    for (const Case& c : nicks)
        EXPECT_EQ(valid_nick(c.nick), c.valid) << c.nick;

    // An email needs an @ and at most 30 bytes: 29 letters plus the @ make 30 and pass, one more
    // letter fails. "ab" and "abc" both lack the @.
    EXPECT_TRUE(valid_email("a@b"));
    EXPECT_FALSE(valid_email("ab"));
    EXPECT_FALSE(valid_email("abc"));
    EXPECT_TRUE(valid_email(std::string(29, 'x') + "@"));
    EXPECT_FALSE(valid_email(std::string(30, 'x') + "@"));

    EXPECT_FALSE(valid_password(""));
    EXPECT_TRUE(valid_password("p"));
    EXPECT_TRUE(valid_password(std::string(30, 'p')));
    EXPECT_FALSE(valid_password(std::string(31, 'p')));
}

// Repair does not promise a valid nick: "1abc", "ab" and the empty text come back unchanged,
// though valid_nick() refuses the first two. The cut to 20 comes before the prefix, so "#" with 24
// letters is cut to "#" with 19 and then gains an underscore, 21 bytes in all. Replacement works
// by byte, which turns the two-byte é into two underscores.
TEST(MatchmakingNickRules, RepairCutsPrefixesAndReplacesCharacters)
{
    const std::pair<std::string, std::string> cases[] = {
        {"@abc", "_@abc"},
        {"a b!c", "a_b_c"},
        {"1abc", "1abc"},
        {std::string(25, 'n'), std::string(20, 'n')},
        {"#" + std::string(24, 'n'), "_#" + std::string(19, 'n')},
        {"a\\b", "a_b"},
        {"caf\xC3\xA9", "caf__"},
        {"ab", "ab"},
        {"", ""},
    };
    for (const auto& [nick, repaired] : cases)
        EXPECT_EQ(repair_nick(nick), repaired) << nick;
}

// Writes each word with its lowest byte first, whatever the host's byte order: 0x053704AB becomes
// AB 04 37 05.
std::string bytes_of_words(std::initializer_list<std::uint32_t> words)
{
    std::string bytes;
    for (std::uint32_t w : words) {
        for (int i = 0; i < 4; ++i)
            bytes += static_cast<char>((w >> (8 * i)) & 0xFF);
    }
    return bytes;
}

TEST(MatchmakingTextCodecs, XxteaMatchesTheReferenceVectorAndPadsToTwoWords)
{
    // The published vector: zero key, two zero words.
    EXPECT_EQ(xxtea_encrypt(std::string(8, '\0'), ""), bytes_of_words({0x053704ABu, 0x575D8C80u}));
    // A short text is padded to two words; a key is cut or padded to 16 bytes.
    EXPECT_EQ(xxtea_encrypt("", "").size(), 8u);
    // Five bytes fill two words of four, and the nine bytes below need three, hence 12. The output
    // carries no length of its own.
    EXPECT_EQ(xxtea_encrypt("a@b.c", "k").size(), 8u);
    EXPECT_EQ(xxtea_encrypt("abcdefghi", "k").size(), 12u);
    // Key bytes after the sixteenth have no effect. A short key is filled with zero bytes, so
    // spelling out two of them in the next line changes nothing.
    EXPECT_EQ(xxtea_encrypt("a@b.c", "0123456789abcdefXYZ"), xxtea_encrypt("a@b.c", "0123456789abcdef"));
    EXPECT_EQ(xxtea_encrypt("a@b.c", "key"), xxtea_encrypt("a@b.c", std::string("key\0\0", 5)));
    EXPECT_NE(xxtea_encrypt("a@b.c", "key"), xxtea_encrypt("a@b.d", "key"));
}

TEST(MatchmakingTextCodecs, Base64UrlUsesDashUnderscoreAndPadding)
{
    // The bytes FB FF BF split into the six-bit values 62, 63, 62, 63, the two places where this
    // alphabet differs from plain Base64. The zero bytes need an explicit length, or the string
    // would end at the first; their 32 bits give six characters and two pads.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foobar", "Zm9vYmFy"},
        {"\xFB\xFF\xBF", "-_-_"},
        {std::string("\0\0\0\0", 4), "AAAAAA=="},
    };
    for (const auto& [bytes, text] : cases)
        EXPECT_EQ(base64url_encode(bytes), text);
}

TEST(MatchmakingServiceMessage, MessagesSurviveAnySplitOfTheStream)
{
    // An empty field and one with a zero byte inside show that fields are carried by length, not
    // by a terminator. The second message has no fields at all, the shortest form.
    ServiceMessage first{7, 42, {"nick", "", std::string("a\0b", 3)}};
    ServiceMessage second{1, 0, {}};
    const std::string stream = encode_message(first) + encode_message(second);
    // Piece sizes run from single bytes, which split even the length prefix, to the whole stream,
    // which delivers both messages in one feed.
    for (std::size_t piece = 1; piece <= stream.size(); ++piece) {
        MessageDecoder decoder;
        std::vector<ServiceMessage> got;
        for (std::size_t at = 0; at < stream.size(); at += piece) {
            decoder.feed(stream.data() + at, std::min(piece, stream.size() - at));
            ServiceMessage m;
            // One feed can complete more than one message, so the decoder is drained before the
            // next piece goes in.
            while (decoder.next(m) == DecodeStatus::message)
                got.push_back(m);
        }
        ASSERT_EQ(got.size(), 2u) << piece;
        EXPECT_EQ(got[0].kind, 7);
        EXPECT_EQ(got[0].request, 42u);
        EXPECT_EQ(got[0].fields, first.fields);
        EXPECT_EQ(got[1].kind, 1);
        EXPECT_TRUE(got[1].fields.empty());
        // Nothing may be left over once the last message is out, or the next one would start at
        // the wrong place.
        EXPECT_EQ(decoder.buffered(), 0u);
    }
}

TEST(MatchmakingServiceMessage, EncodingCapsFieldsSoEveryMessageDecodes)
{
    ServiceMessage big{2, 1, {}};
    // Too many fields, each five bytes too long, so both caps apply. The body limit cuts further:
    // with 1024 bytes and a two-byte length per field, 63 fields fit into 65536 bytes and 64 do
    // not.
    big.fields.assign(max_field_count + 10, std::string(max_field_size + 5, 'x'));
    const std::string frame = encode_message(big);
    MessageDecoder decoder;
    decoder.feed(frame.data(), frame.size());
    ServiceMessage m;
    ASSERT_EQ(decoder.next(m), DecodeStatus::message) << decoder.error();
    // An upper bound, not an equality, because the body limit leaves fewer fields than the count
    // limit allows. Those that remain are cut to the full field size, not shorter.
    EXPECT_LE(m.fields.size(), max_field_count);
    for (const std::string& f : m.fields)
        EXPECT_EQ(f.size(), max_field_size);
}

// Puts the four-byte length, lowest byte first, before any body without checking it, so tests can
// build frames that encode_message() would not produce. The length does not count itself: "ab"
// becomes 02 00 00 00 61 62.
std::string frame_of(const std::string& body)
{
    std::string frame;
    const auto size = static_cast<std::uint32_t>(body.size());
    for (int i = 0; i < 4; ++i)
        frame += static_cast<char>((size >> (8 * i)) & 0xFF);
    return frame + body;
}

TEST(MatchmakingServiceMessage, BrokenMessagesAreRefusedWithWhatAndWhere)
{
    // The five bytes that stand before the two-byte field count. The explicit length keeps the
    // zero bytes, which would otherwise end the string.
    const std::string header = std::string("\x03\x01\x00\x00\x00", 5);
    struct Case
    {
        std::string stream;
        std::string error;
    };
    const std::string good = encode_message({1, 1, {"ok"}});
    // Numbers are stored lowest byte first: 01 00 01 00 is 65537, refused from the prefix alone
    // before any body arrives, 01 01 is 257 fields and 01 04 is a field of 1025 bytes. The literal
    // before "abc" is split because those letters are hex digits and would join the escape. In the
    // last case the offset is the length of the good frame, prefix included, so errors are located
    // in the stream, not in the message.
    const Case cases[] = {
        {std::string("\x01\x00\x01\x00", 4),
         "message at stream offset 0: body of 65537 bytes exceeds the limit of 65536"},
        {frame_of("ab"), "message at stream offset 0: body of 2 bytes is shorter than a message header"},
        {frame_of(header + std::string("\x01\x01", 2)),
         "message at stream offset 0: 257 fields exceed the limit of 256"},
        {frame_of(header + std::string("\x01\x00", 2)), "message at stream offset 0: field 0 has no length"},
        {frame_of(header + std::string("\x01\x00\x05\x00"
                                       "abc",
                                       7)),
         "message at stream offset 0: field 0 of 5 bytes runs past the end of the message"},
        {frame_of(header + std::string("\x01\x00\x01\x04", 4) + std::string(1025, 'x')),
         "message at stream offset 0: field 0 of 1025 bytes exceeds the limit of 1024"},
        {good + frame_of(header + std::string("\x00\x00"
                                              "zz",
                                              4)),
         "message at stream offset " + std::to_string(good.size()) + ": 2 bytes follow the last field"},
    };
    for (const Case& c : cases) {
        MessageDecoder decoder;
        decoder.feed(c.stream.data(), c.stream.size());
        ServiceMessage m;
        DecodeStatus status;
        // Passes over the good message in the last case, so that status holds the first answer
        // that is not a message.
        while ((status = decoder.next(m)) == DecodeStatus::message) {
        }
        EXPECT_EQ(status, DecodeStatus::bad);
        EXPECT_EQ(decoder.error(), c.error);
        // A broken stream stays broken, whatever arrives after it.
        decoder.feed(good.data(), good.size());
        EXPECT_EQ(decoder.next(m), DecodeStatus::bad);
    }
}

TEST(MatchmakingRoomNews, EventsGetTheirArgumentsCappedAndPingsChecked)
{
    const std::string long_nick(300, 'n');
    const std::string long_text(2000, 't');
    struct Case
    {
        std::vector<std::string> fields; // after the room type
        bool passed;
        std::vector<std::string> arguments;
    };
    // Surplus arguments are dropped, as "extra" is, and long ones are cut. A missing key or value
    // becomes empty, but a missing ping is refused, as are "12ms", "-5" and the eleven-digit
    // number. An event without arguments still passes when fields follow it, and an unknown name
    // is refused.
    const Case cases[] = {
        {{"utm_message", "Brenna", "SCORE", "12 3"}, true, {"Brenna", "SCORE", "12 3"}},
        {{"player_utm_message", long_nick, long_nick, long_text},
         true,
         {long_nick.substr(0, max_nick_size), long_nick.substr(0, max_nick_size),
          long_text.substr(0, max_text_size)}},
        {{"ping", "Brenna", "0"}, true, {"Brenna", "0"}},
        {{"ping", "Brenna", "12ms"}, false, {}},
        {{"ping", "Brenna", "-5"}, false, {}},
        {{"ping", "Brenna"}, false, {}},
        {{"cross_ping", "Aldric", "Brenna", "99999999999"}, false, {}},
        {{"cross_ping", "Aldric", "Brenna", "41", "extra"}, true, {"Aldric", "Brenna", "41"}},
        {{"global_key_changed", "Brenna", "b_rank", "veteran"}, true, {"Brenna", "b_rank", "veteran"}},
        {{"room_key_changed", "Brenna"}, true, {"Brenna", "", ""}},
        {{"room_mode_changed", "surplus"}, true, {}},
        {{"format_disk"}, false, {}},
    };
    for (const Case& test : cases) {
        ServiceMessage message;
        message.kind = msg_room_event;
        // Field 0 is the room type, so the event name stands in field 1 and its arguments after
        // it.
        message.fields = {"0"};
        message.fields.insert(message.fields.end(), test.fields.begin(), test.fields.end());
        // Marker values that no case produces, so a refused message that still wrote to an output
        // would be noticed.
        std::string event = "(unset)";
        std::vector<std::string> arguments{"(unset)"};
        SCOPED_TRACE(test.fields[0] + " with " + std::to_string(test.fields.size() - 1) + " fields");
        ASSERT_EQ(decode_room_news(message, event, arguments), test.passed);
        if (test.passed) {
            EXPECT_EQ(event, test.fields[0]);
            EXPECT_EQ(arguments, test.arguments);
        } else {
            EXPECT_EQ(event, "(unset)") << "nothing changes for news that is not believed";
        }
    }
}

} // namespace
