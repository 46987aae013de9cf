/*
 * Judges nicks, e-mail addresses and passwords by length and plain character tests, without asking
 * the service. The nick check and the nick repair share the same two character tests, so they
 * agree on which bytes are allowed.
 */
#include "platform/matchmaking/nick_rules.h"

namespace plat::mm {

namespace {

bool printable_nick_character(unsigned char c)
{
    return c >= 34 && c <= 126 && c != '\\';
}

bool reserved_first_character(unsigned char c)
{
    return c == '@' || c == '+' || c == '#' || c == ':';
}

} // namespace

bool valid_nick(std::string_view nick)
{
    if (nick.size() < 3 || nick.size() > 20)
        return false;
    const auto first = static_cast<unsigned char>(nick.front());
    if (reserved_first_character(first) || (first >= '0' && first <= '9'))
        return false;
    for (const char c : nick) {
        if (!printable_nick_character(static_cast<unsigned char>(c)))
            return false;
    }
    return true;
}

bool valid_email(std::string_view email)
{
    return email.size() >= 3 && email.size() <= 30 && email.find('@') != std::string_view::npos;
}

bool valid_password(std::string_view password)
{
    return !password.empty() && password.size() <= 30;
}

std::string repair_nick(std::string_view nick)
{
    std::string repaired(nick.substr(0, 20));
    if (!repaired.empty() && reserved_first_character(static_cast<unsigned char>(repaired.front())))
        repaired.insert(repaired.begin(), '_');
    // Runs after the insertion and leaves a reserved character alone once it is no longer in
    // front: "@a b" first becomes "_@a b" and then "_@a_b", since a blank has code 32.
    for (char& c : repaired) {
        if (!printable_nick_character(static_cast<unsigned char>(c)))
            c = '_';
    }
    return repaired;
}

} // namespace plat::mm
