/*
 * Gets a password reminder mailed through two blocking web requests. init() stores the methods,
 * and the key when hardwired; a client that is not hardwired then calls request_encoding(), which
 * replaces them with what the service answers, and send() comes last. send() encrypts and encodes
 * the address with these members, builds the query and looks for "sent" as the first word of the
 * reply. A transport failure travels as its description in place of the reply text, so it fails
 * the same word checks as a bad answer and ends up in the error text of send().
 */
#include "matchmaking/password_reminder.h"

#include "platform/matchmaking/text_codecs.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace tvx {

namespace {

// A tab is not a separator and stays inside its word.
bool separator(char c)
{
    return c == ' ' || c == '\r' || c == '\n';
}

// The words of a reply and where each starts.
struct ReplyWords
{
    std::vector<std::string> words;
    std::vector<std::size_t> starts;
};

ReplyWords split_words(const std::string& text)
{
    ReplyWords result;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && separator(text[i]))
            ++i;
        // Trailing separators end here; going on would add an empty word.
        if (i == text.size())
            break;
        const std::size_t start = i;
        while (i < text.size() && !separator(text[i]))
            ++i;
        result.words.push_back(text.substr(start, i - start));
        result.starts.push_back(start);
    }
    return result;
}

// A decimal number as the C library's atoi reads one, without its overflow.
int decimal_value(const std::string& word)
{
    // A word without leading digits gives 0. Where long is wider than int the limits below must
    // come before the cast: "99999999999" becomes 1000000 instead of wrapping.
    const long value = std::strtol(word.c_str(), nullptr, 10);
    if (value > 1000000)
        return 1000000;
    if (value < -1000000)
        return -1000000;
    return static_cast<int>(value);
}

// Takes an unsigned char so that bytes from 128 up land in the last test instead of turning
// negative.
bool url_special(unsigned char c)
{
    switch (c) {
    case '#':
    case '<':
    case '>':
    case '"':
    case '%':
    case '{':
    case '}':
    case '|':
    case '\\':
    case '^':
    case '~':
    case '[':
    case ']':
    case '`':
    case '+':
    case ' ':
        return true;
    default:
        return c < 32 || c >= 127;
    }
}

// Code 13 has no text of its own and takes the default, as do codes outside the list.
const char* failure_text(int result)
{
    switch (result) {
    case 1:
        return "Out of Memory";
    case 2:
        return "Buffer overflow";
    case 3:
        return "Failed to Parse URL";
    case 4:
        return "Host lookup Failed";
    case 5:
        return "Socket Init Failed";
    case 6:
        return "Connection Failed";
    case 7:
        return "Bad Responce";
    case 8:
        return "Host Rejected Request";
    case 9:
        return "Not Authorized for Request";
    case 10:
        return "Forbidden!";
    case 11:
        return "File not Found";
    case 12:
        return "Server Error";
    case 14:
        return "File read Failed";
    case 15:
        return "File Incomplete";
    case 16:
        return "File is Too Big!";
    default:
        return "Unknown Error!";
    }
}

} // namespace

// The HTTP client is kept by reference and must outlive the reminder.
PasswordReminder::PasswordReminder(plat::mm::HttpClient& http, std::string web_address)
    : http_(http), web_address_(std::move(web_address))
{}

bool PasswordReminder::init(bool hardwired, const std::string& key, int encryption_method,
                            int encoding_method)
{
    hardwired_ = hardwired;
    if (hardwired) {
        if (key.empty()) {
            set_error("Error: emtpy key");
            return false;
        }
        // Being non-empty, this makes send() add the cv parameter whatever the methods are.
        cv_ = ".";
        key_ = key;
    }
    // The range is wider than what encode_email() can do: method 5 passes here and is refused
    // there, when the address is sent.
    if (encryption_method < 0 || encryption_method > 7 || encoding_method < 0 || encoding_method > 7) {
        set_error("Error: Bad encoding method or encrypting method\nPlease check your method "
                  "selections");
        return false;
    }
    encryption_method_ = encryption_method;
    encoding_method_ = encoding_method;
    return true;
}

std::string PasswordReminder::reply_text(const plat::mm::HttpReply& reply)
{
    if (reply.result != plat::mm::http_ok)
        return failure_text(reply.result);
    // The cut comes before the search for the zero byte, so a 70-byte body loses its last 6 bytes.
    // Without a zero byte find() gives npos and the whole cut text stays.
    const std::string_view body = std::string_view(reply.body).substr(0, reply_buffer_size);
    return std::string(body.substr(0, body.find('\0')));
}

bool PasswordReminder::request_encoding()
{
    if (hardwired_) {
        set_error("Error: Using Request method when hardwired");
        return false;
    }
    request_url_ = web_address_ + "/password/Enc.aspx?cry=" + std::to_string(encryption_method_) +
                   "&cod=" + std::to_string(encoding_method_);
    const std::string text = reply_text(http_.get(request_url_));
    if (text.empty()) {
        set_error("Error: empty buffer received from query to Enc.aspx");
        return false;
    }
    const ReplyWords reply = split_words(text);
    const std::vector<std::string>& words = reply.words;
    // The key is the fifth word and may be left out only without encryption: "OK x 0 1" is
    // complete, "OK x 1 1" is not, since words[4] would not exist.
    const bool complete = words.size() >= 4 && (words.size() >= 5 || decimal_value(words[2]) == 0);
    if (words.empty() || words[0] != "OK" || !complete) {
        set_error("Error: bad buffer received from query to Enc.aspx\nMessage did not contain 'OK'");
        return false;
    }
    cv_ = words[1];
    encryption_method_ = decimal_value(words[2]);
    encoding_method_ = decimal_value(words[3]);
    if (encryption_method_ != 0)
        key_ = words[4];
    reply_ = words[0];
    return true;
}

bool PasswordReminder::encode_email()
{
    // Works on a copy, so a refused method leaves email_ as it was.
    std::string bytes = email_;
    if (!key_.empty()) {
        if (encryption_method_ == 1) {
            bytes = plat::mm::xxtea_encrypt(bytes, key_);
        } else if (encryption_method_ != 0) {
            set_error("Error: encryption algorithm not supported");
            return false;
        }
    }
    // Encoding follows encryption, because the encrypted bytes are not text that fits a URL.
    if (encoding_method_ == 1) {
        bytes = plat::mm::base64url_encode(bytes);
    } else if (encoding_method_ != 0) {
        set_error("Error: encoding algorithm not supported");
        return false;
    }
    email_ = std::move(bytes);
    return true;
}

bool PasswordReminder::url_encode(std::string& text)
{
    if (text.empty())
        return false;
    std::string encoded;
    encoded.reserve(text.size());
    for (const char c : text) {
        const auto code = static_cast<unsigned char>(c);
        if (url_special(code)) {
            // Room for the percent sign, two digits and the terminator: byte 0xE9 becomes "%E9".
            char escape[4];
            std::snprintf(escape, sizeof escape, "%%%02X", static_cast<unsigned>(code));
            encoded += escape;
        } else {
            encoded += c;
        }
    }
    text = std::move(encoded);
    return true;
}

bool PasswordReminder::send(const std::string& template_name, const std::string& email)
{
    if (template_name.empty()) {
        set_error("Error: empty template used");
        return false;
    }
    if (email.empty()) {
        set_error("Error: empty email address used\n");
        return false;
    }
    if (email.size() > max_email_size) {
        set_error("Error: email address too long");
        return false;
    }
    // encode_email() overwrites email_ with its result, so the plain address is set anew for each
    // send; otherwise a second one would encode twice.
    email_ = email;
    if (!encode_email())
        return false;

    // The result of url_encode() can be ignored: an empty text simply stays empty.
    const auto encoded = [](std::string text) {
        url_encode(text);
        return text;
    };
    send_url_ = web_address_ + "/password/Send.aspx?" + encoded("template") + "=" + encoded(template_name) +
                "&" + encoded("email") + "=" + encoded(email_);
    // With both methods on, an empty cv is still sent, as "cv=".
    if (!cv_.empty() || (encryption_method_ != 0 && encoding_method_ != 0))
        send_url_ += "&" + encoded("cv") + "=" + encoded(cv_);

    const std::string text = reply_text(http_.get(send_url_));
    const ReplyWords reply = split_words(text);
    if (reply.words.empty()) {
        set_error("Error: empty buffer received from query to Send.aspx");
        return false;
    }
    if (reply.words[0] == "sent") {
        reply_ = reply.words[0];
        return true;
    }
    // The error quotes the first line that is not blank, from its first word on. The start offset
    // is needed because the split words have lost their spacing.
    const std::size_t start = reply.starts[0];
    std::size_t end = start;
    while (end < text.size() && text[end] != '\r' && text[end] != '\n')
        ++end;
    set_error("Error: bad buffer received from query to Send.aspx\nMessage did not contain "
              "'sent':\n" +
              text.substr(start, end - start));
    return false;
}

} // namespace tvx
