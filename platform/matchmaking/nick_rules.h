// The account rules the matchmaking client applies before it asks the
// service anything, and the nick repair that scripts can offer a player.
//
// Texts are byte strings; every byte is read as unsigned, so bytes of 128 or
// more (for example the two bytes of a UTF-8 letter) count as characters
// outside the allowed range.
#pragma once

#include <string>
#include <string_view>

namespace plat::mm {

// 3 to 20 characters with codes 34 to 126, none of them '\', and a first
// character that is not '@', '+', '#', ':' or a digit.
bool valid_nick(std::string_view nick);

// 3 to 30 characters, one of them '@'.
bool valid_email(std::string_view email);

// 1 to 30 characters.
bool valid_password(std::string_view password);

// Cuts the nick to 20 characters, puts '_' in front when it starts with '@',
// '#', '+' or ':', and writes '_' for every '\' and every character outside
// codes 34 to 126. A short nick stays short and a leading digit stays, so the
// result may still fail valid_nick().
std::string repair_nick(std::string_view nick);

} // namespace plat::mm
