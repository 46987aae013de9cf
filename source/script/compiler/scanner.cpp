/*
 * Turns the characters of a script into tokens. current() reads on demand through advance(), which
 * stores what scan() returns; scan() skips blanks and comments, chooses the token from its first
 * character and leaves quoted text to scan_string() and scan_raw_string(). They all read through
 * get(), so a character read too far can be handed back with unget() and is seen again by the next
 * read, last in, first out. Errors leave through raise_error(), which throws, so a bad token is
 * never returned.
 */
#include "script/compiler/scanner.h"

namespace tvx::script {

// "true" and "false" share one kind, so the token's text is what tells them apart.
const std::map<std::string, std::int32_t> keyword_table = {
    {"if", TOKEN_IF},
    {"else", TOKEN_ELSE},
    {"object", TOKEN_OBJECT},
    {"number", TOKEN_NUMBER_TYPE},
    {"string", TOKEN_STRING_TYPE},
    {"boolean", TOKEN_BOOLEAN_TYPE},
    {"import", TOKEN_IMPORT},
    {"return", TOKEN_RETURN},
    {"and", TOKEN_AND},
    {"or", TOKEN_OR},
    {"not", TOKEN_NOT},
    {"class", TOKEN_CLASS},
    {"true", TOKEN_BOOL},
    {"false", TOKEN_BOOL},
    {"void", TOKEN_VOID},
    {"this", TOKEN_THIS},
    {"while", TOKEN_WHILE},
    {"for", TOKEN_FOR},
    {"in", TOKEN_IN},
};

namespace {

// ASCII only: an accented letter or a UTF-8 byte outside strings and comments ends as
// "Unrecognized token".
bool is_letter(std::int32_t c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool is_digit(std::int32_t c)
{
    return c >= '0' && c <= '9';
}

} // namespace

Scanner::Token Scanner::current()
{
    // A negative kind means that nothing has been read yet. TOKEN_END is 0, so an end token stays
    // held and is not read again.
    if (current_.kind < 0)
        advance();
    return current_;
}

void Scanner::advance()
{
    current_ = scan();
}

std::int32_t Scanner::get()
{
    // A character given back was counted when first read, so it returns without moving the
    // counters again.
    if (!pushback_.empty()) {
        std::int32_t c = pushback_.back();
        pushback_.pop_back();
        return c;
    }
    std::int32_t c = next_char();
    if (c == '\n') {
        ++line_;
        column_ = 0;
    } else {
        ++column_;
    }
    return c;
}

void Scanner::unget(std::int32_t c)
{
    pushback_.push_back(c);
}

void Scanner::raise_error(const std::string& message)
{
    // Composed without a fixed buffer: long source names and messages are
    // kept whole.
    std::string name = file_name();
    std::string text;
    if (line_ > 0) {
        text = name + "(" + std::to_string(line_) + "): " + message;
    } else {
        text = message;
    }
    throw ScannerError(text);
}

Scanner::Token Scanner::scan()
{
    std::int32_t c = 0;
    for (;;) {
        c = get();
        if (c == '\t' || c == '\n' || c == ' ')
            continue;
        if (c != '/')
            break;
        std::int32_t next = get();
        if (next == '/') {
            // Stopping at 0 as well keeps a comment on the last line from looping forever; the
            // next get() yields 0 again and scan() returns TOKEN_END.
            do {
                c = get();
            } while (c != '\n' && c != 0);
            continue;
        }
        if (next == '*') {
            // Block comments nest; characters are judged in pairs.
            int depth = 1;
            while (depth > 0) {
                std::int32_t first = 0;
                do {
                    first = get();
                } while (first != '/' && first != '*' && first != 0);
                if (first == 0)
                    raise_error("Unexpected end of file - */ expected");
                std::int32_t second = get();
                if (first == '/' && second == '*')
                    ++depth;
                else if (first == '*' && second == '/')
                    --depth;
            }
            continue;
        }
        // A lone slash: c still holds it and the switch below makes it a token.
        unget(next);
        break;
    }

    Token token;
    token.line = line_;
    token.column = column_;
    if (c == 0) {
        token.kind = TOKEN_END;
        return token;
    }

    if (is_letter(c)) {
        token.text.push_back(static_cast<char>(c));
        for (;;) {
            c = get();
            if (!is_letter(c) && !is_digit(c))
                break;
            token.text.push_back(static_cast<char>(c));
        }
        unget(c);
        // Looked up only once the whole word is read, so "iffy" is an identifier and not "if"
        // followed by "fy".
        auto found = keyword_table.find(token.text);
        token.kind = found != keyword_table.end() ? found->second : TOKEN_ID;
        return token;
    }

    if (c == '"') {
        std::int32_t first = get();
        if (first != 0) {
            std::int32_t second = get();
            if (first == '"' && second == '"')
                return scan_raw_string(token);
            // Not a triple quote, so both characters go back, second before first, because the
            // last one returned is read first. For an empty string followed by a semicolon,
            // scan_string then meets the closing quote at once and the semicolon is left for the
            // next token.
            unget(second);
        }
        unget(first);
        Token result = scan_string('"');
        // scan_string builds a token of its own, so the position of the opening quote is copied
        // over.
        result.line = token.line;
        result.column = token.column;
        return result;
    }

    if (c == '\'') {
        Token result = scan_string('\'');
        result.line = token.line;
        result.column = token.column;
        return result;
    }

    if (is_digit(c)) {
        token.text.push_back(static_cast<char>(c));
        for (;;) {
            c = get();
            if (!is_digit(c))
                break;
            token.text.push_back(static_cast<char>(c));
        }
        // Digits after the dot are optional, so "12." is one number. Signs and exponents are not
        // part of it: "-3" gives '-' and 3, and "1e5" gives the number 1 and the identifier e5.
        if (c == '.') {
            token.text.push_back('.');
            for (;;) {
                c = get();
                if (!is_digit(c))
                    break;
                token.text.push_back(static_cast<char>(c));
            }
        }
        unget(c);
        token.kind = TOKEN_NUMBER;
        return token;
    }

    switch (c) {
    case '<': {
        std::int32_t next = get();
        if (next == '=') {
            token.kind = TOKEN_LE;
            token.text = "<=";
        } else if (next == '>') {
            token.kind = TOKEN_NE;
            token.text = "<>";
        } else {
            unget(next);
            token.kind = TOKEN_LT;
            token.text = "<";
        }
        return token;
    }
    case '>': {
        std::int32_t next = get();
        if (next == '=') {
            token.kind = TOKEN_GE;
            token.text = ">=";
        } else {
            unget(next);
            token.kind = TOKEN_GT;
            token.text = ">";
        }
        return token;
    }
    case ':': {
        std::int32_t next = get();
        if (next == '=') {
            token.kind = TOKEN_ASSIGN;
            token.text = ":=";
        } else {
            unget(next);
            token.kind = ':';
            token.text = ":";
        }
        return token;
    }
    case '=':
        token.kind = TOKEN_EQ;
        token.text = "=";
        return token;
    case '%':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case '-':
    case '.':
    case '/':
    case ';':
    case '{':
    case '}':
        // Character codes lie below 258, where the named kinds begin, so the two cannot clash.
        token.kind = c;
        token.text = std::string(1, static_cast<char>(c));
        return token;
    default:
        raise_error("Unrecognized token");
    }
}

Scanner::Token Scanner::scan_string(std::int32_t quote)
{
    Token token;
    token.kind = TOKEN_STRING;
    for (;;) {
        std::int32_t c = get();
        // Only the kind of quote that opened the string ends it or may be escaped: 'say "hi"'
        // keeps its double quotes.
        if (c == quote)
            return token;
        if (c == '\n')
            raise_error("Can't have strings over multiple lines \" expected");
        if (c == 0)
            raise_error("Unexpected end of file - \" expected");
        if (c != '\\') {
            token.text.push_back(static_cast<char>(c));
            continue;
        }
        std::int32_t escaped = get();
        if (escaped == quote)
            token.text.push_back(static_cast<char>(quote));
        else if (escaped == '\\')
            token.text.push_back('\\');
        else if (escaped == 'n')
            token.text.push_back('\n');
        else if (escaped == 'r')
            token.text.push_back('\r');
        else if (escaped == 't')
            token.text.push_back('\t');
        else {
            // The end of the source ends the message right after the backslash.
            std::string message = "Unrecognized escape sequence \"\\";
            if (escaped != 0) {
                message.push_back(static_cast<char>(escaped));
                message.push_back('"');
            }
            raise_error(message);
        }
    }
}

Scanner::Token Scanner::scan_raw_string(Token token)
{
    token.kind = TOKEN_STRING;
    for (;;) {
        std::int32_t c = get();
        if (c == 0)
            raise_error("Unexpected end of file - \"\"\" expected");
        if (c == '"') {
            std::int32_t second = get();
            if (second == '"') {
                std::int32_t third = get();
                if (third == '"')
                    return token;
                // One or two quotes are plain text. The characters go back in reverse order and
                // only the first quote is appended, so the scan resumes right behind it: a""b"""
                // yields a""b. Newlines and backslashes are kept as they are.
                unget(third);
            }
            unget(second);
        }
        token.text.push_back(static_cast<char>(c));
    }
}

} // namespace tvx::script
