/*
 * Implements script strings as reference-counted slots in one table that all string values share.
 * The make_value overloads fill a slot with either a text or an idstring, and text() and
 * to_idstring() compute the other form on first demand, so operations go through them instead of
 * reading a record. Scripts enter through member(), which answers plain properties at once and
 * otherwise hands out a bound method. Calling that method arrives in call_method(), which copies
 * the text, picks the operation by name and wraps the outcome in a new value.
 */
#include "script/class_string.h"

#include <cstdint>
#include <new>
#include <stdexcept>

#include "platform/system/number_text.h"
#include "script/class_number.h"
#include "script/class_tag.h"
#include "script/number_conversion.h"

namespace tvx::script {

namespace {

// The member names, interned once so that lookups compare idstrings. A new method needs an entry
// here, a place in the list in member() and a branch in call_method(); without the second, a
// script could not obtain the bound method.
struct Names
{
    idstring size{"size"};
    idstring good_number{"good_number"};
    idstring substring{"substring"};
    idstring contains{"contains"};
    idstring index{"index"};
    idstring beginswith{"beginswith"};
    idstring endswith{"endswith"};
    idstring strip{"strip"};
    idstring format{"format"};
    idstring next{"next"};
    idstring replace{"replace"};
    idstring xor_{"xor"};
    idstring whiteout{"whiteout"};
    idstring whitein{"whitein"};
    idstring toupper{"toupper"};
    idstring tolower{"tolower"};
    idstring tohex{"tohex"};
    idstring fromhex{"fromhex"};
};

// The set is built on the first call, so its idstrings do not depend on the order in which static
// objects are initialised.
const Names& names()
{
    static const Names n;
    return n;
}

[[noreturn]] void out_of_range()
{
    throw std::out_of_range("invalid string position");
}

// Checks a minimum only: surplus arguments pass and are ignored by the callers.
void require_arguments(const ScriptValueVector& args, std::size_t count, const char* method)
{
    if (args.size() < count) {
        throw TSError(std::string("To few arguments to: ") + method);
    }
}

// Each decoded character gives one unit, so positions in the result count characters where
// positions in the text count bytes. A two-byte character followed by "b" is three bytes but two
// units, with "b" at position 1.
std::u16string decode(const std::string& text)
{
    std::u16string units;
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        std::uint32_t cp = 0;
        p = utf8_decode_char(p, end, cp);
        units.push_back(static_cast<char16_t>(cp & 0xFFFF));
    }
    return units;
}

// Units from p on (at most n of them when n is not negative); p beyond the
// length fails as the string library does.
std::string cut_units(const std::string& text, std::int32_t p, std::int32_t n, bool has_count)
{
    std::u16string units = decode(text);
    // The sign is tested first because the cast would turn a negative p into a huge position. A p
    // equal to the length is accepted and cuts an empty string.
    if (p < 0 || static_cast<std::size_t>(p) > units.size()) {
        out_of_range();
    }
    std::size_t count = (has_count && n >= 0) ? static_cast<std::size_t>(n) : std::u16string::npos;
    return wstring_to_utf8(units.substr(static_cast<std::size_t>(p), count));
}

bool is_strip_char(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The white-space alphabet: one character per two-bit value.
constexpr char white_alphabet[4] = {' ', '\t', '\n', '\r'};

// Gives the two-bit value of a white-space character. A character outside the alphabet counts as
// 0, the same as a space, so whitein() accepts any input.
int white_value(char c)
{
    for (int i = 0; i < 4; ++i) {
        if (white_alphabet[i] == c) {
            return i;
        }
    }
    return 0;
}

// Accepts both letter cases, while to_hex() writes lower case only. A character that is no hex
// digit counts as 0 and raises no error.
int hex_value(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return 0;
}

// Replaces each match from left to right. The first '*' splits the pattern into a head and a tail,
// and the text between them is the wildcard part; later stars are ordinary characters of the tail.
// With "<*>" on "a<b>c" the head is found at 1 and the tail at 3, the wildcard part is "b", and
// the search goes on at 4. Replacements are never searched again, because matching reads the
// source text and not the result.
std::string replace_pattern(const std::string& text, const ScriptValueVector& args)
{
    require_arguments(args, 2, "replace");
    const std::string pattern = args[0].to_string();
    std::string head = pattern;
    std::string tail;
    const std::size_t star = pattern.find('*');
    if (star != std::string::npos) {
        head = pattern.substr(0, star);
        tail = pattern.substr(star + 1);
    }
    // A pattern of "" or "*" would match without consuming anything, so it is refused. Past this
    // check, a match always consumes at least one byte.
    if (head.empty() && tail.empty()) {
        throw TSError("Empty pattern");
    }
    const ScriptValue& replacement = args[1];
    // A string replacement is inserted as it stands. A value of another type is invoked once per
    // match, and the text of its answer is inserted.
    const bool is_text = replacement.type() == ClassString::instance();
    std::string replacement_text = is_text ? replacement.to_string() : std::string();

    std::string result;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t h = text.find(head, pos);
        if (h == std::string::npos) {
            result.append(text, pos, std::string::npos);
            break;
        }
        result.append(text, pos, h - pos);
        const std::size_t after_head = h + head.size();
        // The nearest tail wins, so the wildcard part is as short as possible. With an empty tail
        // the search succeeds right at after_head: a pattern without a star, or one ending in it,
        // matches the head alone.
        const std::size_t t = text.find(tail, after_head);
        // Without a tail after this head there can be none after a later one, so the rest is
        // copied unchanged, head included.
        if (t == std::string::npos) {
            result.append(text, h, std::string::npos);
            break;
        }
        if (is_text) {
            result += replacement_text;
        } else {
            ScriptValueVector call_args;
            // The callback receives the wildcard part as its single argument, which is an empty
            // string when the pattern has no star.
            call_args.push_back(ClassString::make_value(text.substr(after_head, t - after_head)));
            result += replacement.invoke(call_args).to_string();
        }
        pos = t + tail.size();
        if (head.empty() && tail.size() == 0) {
            break;
        }
        if (pos == h && pos < text.size()) {
            // An empty match that consumed nothing: copy one byte on.
            result.push_back(text[pos]);
            ++pos;
        } else if (pos == h) {
            break;
        }
    }
    return result;
}

} // namespace

// Takes the reference that the new value will own. The make_value overloads below therefore pass
// the slot to adopt() and not to retained(), which is used for slots that already have an owner.
std::uint32_t ClassString::new_slot()
{
    ClassString* type = instance();
    const std::uint32_t slot = type->table_.allocate();
    type->table_.retain(slot);
    return slot;
}

// The slot is allocated before the text is read, and allocation may move the records, so text must
// not refer to a string inside the table. All three fields are set because a slot may have been
// used before.
ScriptValue ClassString::make_value(const std::string& text)
{
    const std::uint32_t slot = new_slot();
    Record& record = instance()->table_[slot];
    record.state = 0;
    record.text = text;
    record.id = idstring();
    return ScriptValue::adopt(instance(), slot);
}

ScriptValue ClassString::make_value(std::string&& text)
{
    const std::uint32_t slot = new_slot();
    Record& record = instance()->table_[slot];
    record.state = 0;
    record.text = std::move(text);
    record.id = idstring();
    return ScriptValue::adopt(instance(), slot);
}

// Starts in state 1: the idstring is kept and its text is fetched only if text() is called.
ScriptValue ClassString::make_value(idstring id)
{
    const std::uint32_t slot = new_slot();
    Record& record = instance()->table_[slot];
    record.state = 1;
    record.text.clear();
    record.id = id;
    return ScriptValue::adopt(instance(), slot);
}

void ClassString::release(std::uint32_t payload)
{
    // A count of 1 means that this call gives up the last reference, so the contents are dropped
    // now and not when the slot is reused. The test must come before the table's own release.
    if (table_.count(payload) == 1) {
        Record& record = table_[payload];
        record.state = 2;
        // Swapping with a temporary frees the buffer, where clear() could keep its capacity in the
        // idle slot.
        std::string().swap(record.text);
        record.id = idstring();
    }
    table_.release(payload);
}

// Fills in the text of a state 1 record and moves it to state 2, so the conversion happens once.
// The reference points into the table: copy it before doing anything that may create strings or
// release this one.
const std::string& ClassString::text(std::uint32_t payload)
{
    Record& record = table_[payload];
    if (record.state == 1) {
        record.text = record.id.str();
        record.state = 2;
    }
    return record.text;
}

// An empty text is 0 and a text that scan_float rejects is -1. Scripts can tell that -1 from a
// real one through "good_number", which reports the scan itself.
float ClassString::to_number(std::uint32_t payload)
{
    const std::string& t = text(payload);
    float value = t.empty() ? 0.0f : -1.0f;
    float scanned = 0.0f;
    if (scan_float(t, scanned)) {
        value = scanned;
    }
    return value;
}

std::string ClassString::to_string(std::uint32_t payload)
{
    return text(payload);
}

// Just the empty text and the exact text "false" are false, so "0" and "False" are both true.
bool ClassString::to_boolean(std::uint32_t payload)
{
    const std::string& t = text(payload);
    return !(t.empty() || t == "false");
}

// Interns a state 0 text once and remembers the result; in states 1 and 2 the stored idstring is
// already valid.
idstring ClassString::to_idstring(std::uint32_t payload)
{
    Record& record = table_[payload];
    if (record.state == 0) {
        // Interning may not move the record (the table does not grow here).
        idstring id(record.text);
        Record& again = table_[payload];
        again.id = id;
        again.state = 2;
        return id;
    }
    return record.id;
}

ScriptValue ClassString::add(std::uint32_t payload, ScriptValue other)
{
    // The other operand is converted before text() is called, so no reference into the table is
    // held while that conversion runs.
    std::string other_text = other.to_string();
    return make_value(text(payload) + other_text);
}

ScriptValue ClassString::multiply(std::uint32_t payload, ScriptValue other)
{
    const std::int32_t n = truncate_to_int(other.to_number());
    const std::string t = text(payload);
    std::string result;
    // A count of zero or less gives an empty string. The test for an empty text also spares a loop
    // of up to two thousand million rounds that would add nothing.
    if (n > 0 && !t.empty()) {
        // Any count repeats the text; only a length the memory cannot hold
        // is a script error.
        try {
            // Reserving the full length up front makes an impossible size fail here, before any
            // copying: "ab" times 3 reserves 6 bytes.
            result.reserve(t.size() * static_cast<std::size_t>(n));
        } catch (const std::bad_alloc&) {
            throw TSError("String too long");
        } catch (const std::length_error&) {
            throw TSError("String too long");
        }
        for (std::int32_t i = 0; i < n; ++i) {
            result += t;
        }
    }
    return make_value(std::move(result));
}

// Two strings compare byte by byte, not by numeric value, so "10" is less than "9" and "Z" is less
// than "a". Other operand types are left to the base class.
bool ClassString::less(std::uint32_t payload, ScriptValue other)
{
    if (other.type() == this) {
        std::string mine = text(payload);
        return mine < text(other.payload());
    }
    return ScriptClass::less(payload, std::move(other));
}

std::string ClassString::type_name(std::uint32_t)
{
    return "<string>";
}

// One argument cuts from that position to the end, and two cut a given count. With any other
// number of arguments the answer is the same string with one more reference. A start past the end
// throws here, whereas "substring" clamps it.
ScriptValue ClassString::call(std::uint32_t payload, const ScriptValueVector& args)
{
    if (args.size() == 1) {
        const std::int32_t p = truncate_to_int(args[0].to_number());
        return make_value(cut_units(text(payload), p, -1, false));
    }
    if (args.size() == 2) {
        const std::int32_t p = truncate_to_int(args[0].to_number());
        const std::int32_t n = truncate_to_int(args[1].to_number());
        return make_value(cut_units(text(payload), p, n, true));
    }
    return ScriptValue::retained(this, payload);
}

// "size" and "good_number" are computed on the spot. A method name instead yields a bound method
// that holds its own reference to this string, so it stays usable after the script drops the
// string.
ScriptValue ClassString::member(std::uint32_t payload, idstring name, bool required)
{
    const Names& n = names();
    if (name == n.size) {
        return ClassNumber::make_value(static_cast<float>(decode(text(payload)).size()));
    }
    if (name == n.good_number) {
        float ignored = 0.0f;
        return ClassBoolean::make_value(scan_float(text(payload), ignored));
    }
    if (name == n.substring || name == n.contains || name == n.index || name == n.beginswith ||
        name == n.endswith || name == n.strip || name == n.format || name == n.next || name == n.replace ||
        name == n.xor_ || name == n.whiteout || name == n.whitein || name == n.toupper || name == n.tolower ||
        name == n.tohex || name == n.fromhex) {
        return ClassIdMethod::make_method(ScriptValue::retained(this, payload), name);
    }
    return ScriptClass::member(payload, name, required);
}

ScriptValue ClassString::call_method(std::uint32_t payload, idstring name, const ScriptValueVector& args)
{
    const Names& n = names();
    // Keep our own reference: a callback may release the string meanwhile.
    ScriptValue self = ScriptValue::retained(this, payload);
    // A copy, since converting arguments or running a replace callback may create strings and move
    // the record that text() refers to.
    const std::string t = text(payload);

    if (name == n.substring) {
        if (args.empty() || args.size() > 2) {
            throw TSError("substring requires 1 or two arguments");
        }
        std::int32_t p = truncate_to_int(args[0].to_number());
        std::int32_t count = args.size() == 2 ? truncate_to_int(args[1].to_number()) : -1;
        if (p < 0) {
            out_of_range();
        }
        std::u16string units = decode(t);
        // A start past the end is pulled back to the length and gives an empty string. On "hello",
        // (1, 3) gives "ell" and (9) gives "".
        if (static_cast<std::size_t>(p) > units.size()) {
            p = static_cast<std::int32_t>(units.size());
        }
        std::size_t len = count >= 0 ? static_cast<std::size_t>(count) : std::u16string::npos;
        return make_value(wstring_to_utf8(units.substr(static_cast<std::size_t>(p), len)));
    }
    if (name == n.contains) {
        require_arguments(args, 1, "contains");
        // A byte search; an empty argument is found in every text.
        return ClassBoolean::make_value(t.find(args[0].to_string()) != std::string::npos);
    }
    if (name == n.index) {
        require_arguments(args, 1, "index");
        // Both texts are decoded so that the answer is a character position that "substring"
        // accepts. A missing needle gives -1.
        std::u16string units = decode(t);
        std::u16string needle = decode(args[0].to_string());
        std::size_t at = units.find(needle);
        return ClassNumber::make_value(at == std::u16string::npos ? -1.0f : static_cast<float>(at));
    }
    if (name == n.beginswith) {
        require_arguments(args, 1, "beginswith");
        std::string s = args[0].to_string();
        return ClassBoolean::make_value(s.size() <= t.size() && t.compare(0, s.size(), s) == 0);
    }
    if (name == n.endswith) {
        require_arguments(args, 1, "endswith");
        std::string s = args[0].to_string();
        // The size comparison must stay first: with a longer argument the unsigned subtraction
        // would wrap around.
        return ClassBoolean::make_value(s.size() <= t.size() &&
                                        t.compare(t.size() - s.size(), s.size(), s) == 0);
    }
    if (name == n.strip) {
        std::size_t b = 0;
        std::size_t e = t.size();
        while (b < e && is_strip_char(t[b])) {
            ++b;
        }
        // Stopping at b keeps the range from crossing itself when the whole text is blank; the
        // result is then empty.
        while (e > b && is_strip_char(t[e - 1])) {
            --e;
        }
        return make_value(t.substr(b, e - b));
    }
    if (name == n.format) {
        return make_value(format(t, args));
    }
    if (name == n.next) {
        return make_value(next(t));
    }
    if (name == n.replace) {
        return make_value(replace_pattern(t, args));
    }
    if (name == n.xor_) {
        require_arguments(args, 1, "xor");
        std::string key = args[0].to_string();
        std::string result = t;
        // An empty key leaves the text unchanged and would otherwise make the modulo divide by
        // zero. The key repeats along the text, so applying the same key twice restores it.
        if (!key.empty()) {
            for (std::size_t i = 0; i < result.size(); ++i) {
                result[i] = static_cast<char>(result[i] ^ key[i % key.size()]);
            }
        }
        return make_value(std::move(result));
    }
    if (name == n.whiteout) {
        return make_value(whiteout(t));
    }
    if (name == n.whitein) {
        return make_value(whitein(t));
    }
    if (name == n.toupper || name == n.tolower) {
        const bool upper = name == n.toupper;
        std::string result = t;
        // Changes ASCII letters alone. Bytes of multi-byte UTF-8 characters lie outside these
        // ranges and pass through.
        for (char& c : result) {
            if (upper && c >= 'a' && c <= 'z') {
                c = static_cast<char>(c - 'a' + 'A');
            } else if (!upper && c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        return make_value(std::move(result));
    }
    if (name == n.tohex) {
        return make_value(to_hex(t));
    }
    if (name == n.fromhex) {
        return make_value(from_hex(t));
    }
    return ScriptClass::call_method(payload, name, args);
}

std::string ClassString::format(const std::string& fmt, const ScriptValueVector& args)
{
    std::string out;
    std::size_t next_arg = 0;
    enum class State
    {
        text,
        start,
        width,
        precision
    } state = State::text;
    long width = 0;
    long precision = 0;
    bool left = false;
    // Widths and precisions are read whole; only a number past the stream's
    // 32-bit field width stops growing there.
    constexpr long limit = INT32_MAX;

    // Ends a conversion: formats one argument, pads it and returns to plain text. Too few
    // arguments are an error, while surplus ones are ignored. Precision matters for 'f' only, and
    // width counts bytes.
    auto convert = [&](char letter) {
        if (next_arg >= args.size()) {
            throw TSError("String formatting error.");
        }
        const ScriptValue& arg = args[next_arg++];
        std::string field;
        if (letter == 's') {
            field = arg.to_string();
        } else if (letter == 'f') {
            field = plat::format_fixed(static_cast<double>(arg.to_number()), static_cast<int>(precision));
        } else {
            field = std::to_string(truncate_to_int(arg.to_number()));
        }
        if (field.size() < static_cast<std::size_t>(width)) {
            const std::size_t pad = static_cast<std::size_t>(width) - field.size();
            if (left) {
                field.append(pad, ' ');
            } else {
                field.insert(0, pad, ' ');
            }
        }
        out += field;
        state = State::text;
    };
    auto is_letter = [](char c) { return c == 'f' || c == 'd' || c == 'i' || c == 's'; };
    auto grow = [&](long& field, char c) {
        const long digit = c - '0';
        // Tests before multiplying, so the sum cannot overflow even where long has 32 bits. With
        // 214748364 read, a further 7 gives exactly the limit, and a further 8 stops at it.
        field = field > (limit - digit) / 10 ? limit : field * 10 + digit;
    };

    for (char c : fmt) {
        switch (state) {
        case State::text:
            if (c == '%') {
                state = State::start;
                width = 0;
                precision = 0;
                left = false;
            } else {
                out.push_back(c);
            }
            break;
        case State::start:
            if (c == '-') {
                left = true;
                // A flag moves on to the width state, so "%-%" is an error although "%%" is a
                // literal percent sign.
                state = State::width;
            } else if (c >= '0' && c <= '9') {
                // A leading zero is just a digit of the width: "%05d" has width 5 and pads with
                // spaces.
                grow(width, c);
                state = State::width;
            } else if (c == '.') {
                state = State::precision;
            } else if (c == '%') {
                out.push_back('%');
                state = State::text;
            } else if (is_letter(c)) {
                convert(c);
            } else {
                throw TSError("String formatting error.");
            }
            break;
        case State::width:
            if (c >= '0' && c <= '9') {
                grow(width, c);
            } else if (c == '.') {
                state = State::precision;
            } else if (is_letter(c)) {
                convert(c);
            } else {
                throw TSError("String formatting error.");
            }
            break;
        case State::precision:
            if (c >= '0' && c <= '9') {
                grow(precision, c);
            } else if (is_letter(c)) {
                convert(c);
            } else {
                throw TSError("String formatting error.");
            }
            break;
        }
    }
    return out;
}

// Counts a name up like an odometer, from the last character leftwards. "a9" becomes "b0": the 9
// rolls over to 0 and carries into the letter. Each character stays within its own kind of digit
// or letter.
std::string ClassString::next(const std::string& text)
{
    if (text.empty()) {
        return "0";
    }
    std::string result = text;
    bool absorbed = false;
    for (std::size_t i = result.size(); i-- > 0;) {
        char& c = result[i];
        if (c == '9') {
            c = '0';
        } else if (c == 'z') {
            c = 'a';
        } else if (c == 'Z') {
            c = 'A';
        } else if ((c >= '0' && c <= '8') || (c >= 'a' && c <= 'y') || (c >= 'A' && c <= 'Y')) {
            ++c;
            absorbed = true;
            break;
        } else {
            break;
        }
    }
    // The carry found no place, so the text grows by one character chosen from its last one after
    // rolling over: "zz" gives "aaa", "99" gives "000" and "a-" gives "a-0".
    if (!absorbed) {
        const char last = result.back();
        result.push_back(last == 'a' ? 'a' : last == 'A' ? 'A' : '0');
    }
    return result;
}

// Writes each byte as four white-space characters, lowest bit pair first. 'A' is 0x41, with pairs
// 1, 0, 0, 1, and becomes tab, space, space, tab.
std::string ClassString::whiteout(const std::string& text)
{
    std::string result;
    result.reserve(text.size() * 4);
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        for (int shift = 0; shift < 8; shift += 2) {
            result.push_back(white_alphabet[(b >> shift) & 3]);
        }
    }
    return result;
}

// Reverses whiteout() and must use the same pair order. In a last group of fewer than four
// characters the absent pairs count as 0.
std::string ClassString::whitein(const std::string& text)
{
    std::string result;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        unsigned value = 0;
        for (std::size_t j = 0; j < 4 && i + j < text.size(); ++j) {
            value |= static_cast<unsigned>(white_value(text[i + j])) << (2 * j);
        }
        result.push_back(static_cast<char>(value));
    }
    return result;
}

std::string ClassString::to_hex(const std::string& text)
{
    static const char digits[] = "0123456789abcdef";
    std::string result;
    result.reserve(text.size() * 2);
    for (char c : text) {
        // The unsigned cast keeps bytes from 0x80 up from becoming negative indexes after the
        // shift.
        const auto b = static_cast<unsigned char>(c);
        result.push_back(digits[b >> 4]);
        result.push_back(digits[b & 15]);
    }
    return result;
}

std::string ClassString::from_hex(const std::string& text)
{
    std::string result;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int high = hex_value(text[i]);
        // An odd last digit is taken as the high half of its byte, so "4" gives the byte 0x40.
        int low = i + 1 < text.size() ? hex_value(text[i + 1]) : 0;
        result.push_back(static_cast<char>((high << 4) | low));
    }
    return result;
}

} // namespace tvx::script
