// The client of the matchmaking service's password-reminder pages.
//
// "Enc.aspx" tells the client how to protect the e-mail address it sends
// (an encryption and an encoding method, a value to send back and a key) and
// "Send.aspx" sends the reminder mail built from a named template. Both are
// blocking GETs through the HTTP client the reminder is given; a reply is
// read as its first 64 bytes, up to the first zero byte. Every failing
// operation stores its text in error() and returns false. A reminder lives
// for one request; it keeps no password.
#pragma once

#include "platform/matchmaking/http_client.h"

#include <string>

namespace tvx {

class PasswordReminder
{
  public:
    // web_address: scheme, host and port of the reminder pages, with no
    // trailing '/'.
    PasswordReminder(plat::mm::HttpClient& http, std::string web_address);
    virtual ~PasswordReminder() = default;

    bool init(bool hardwired, const std::string& key, int encryption_method, int encoding_method);
    bool request_encoding();
    bool send(const std::string& template_name, const std::string& email);
    bool encode_email();
    // Percent-encodes in place; false, and no change, for an empty text.
    static bool url_encode(std::string& text);
    void set_error(std::string text) { error_ = std::move(text); }
    // The text a reply leaves in the 64-byte reply buffer: the body's first
    // 64 bytes for a good reply, else the failure's description.
    static std::string reply_text(const plat::mm::HttpReply& reply);

    const std::string& error() const { return error_; }
    const std::string& email() const { return email_; }
    const std::string& request_url() const { return request_url_; }
    const std::string& send_url() const { return send_url_; }
    const std::string& cv() const { return cv_; }
    const std::string& key() const { return key_; }
    const std::string& reply() const { return reply_; }
    int encryption_method() const { return encryption_method_; }
    int encoding_method() const { return encoding_method_; }

    static constexpr std::size_t reply_buffer_size = 64;
    // Longer addresses are refused before anything is encoded.
    static constexpr std::size_t max_email_size = 254;

  private:
    plat::mm::HttpClient& http_;
    std::string web_address_;
    std::string email_;
    std::string request_url_;
    std::string send_url_;
    std::string cv_;
    std::string key_;
    std::string error_;
    std::string reply_;
    int encryption_method_ = -1;
    int encoding_method_ = -1;
    bool hardwired_ = false;
};

} // namespace tvx
