// Tokenizer of script sources (".tsf").
//
// Scanner reads characters one at a time through next_char (0 ends the
// source), keeps one token of lookahead and counts lines (from 1) and columns.
// Lexical errors throw ScannerError whose text carries the source name and the
// current line. Keywords are matched case-sensitively through keyword_table.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "script/compiler/compiler_errors.h"

namespace tvx::script {

// Token kinds. Single-character tokens use their character code.
enum TokenKind : std::int32_t
{
    TOKEN_END = 0,
    TOKEN_ID = 258,
    TOKEN_STRING,
    TOKEN_NUMBER,
    TOKEN_VOID,
    TOKEN_BOOL,
    TOKEN_CLASS,
    TOKEN_OBJECT,
    TOKEN_NUMBER_TYPE,
    TOKEN_STRING_TYPE,
    TOKEN_BOOLEAN_TYPE,
    TOKEN_THIS,
    TOKEN_NE,
    TOKEN_EQ,
    TOKEN_LT,
    TOKEN_LE,
    TOKEN_GE,
    TOKEN_GT,
    TOKEN_AND,
    TOKEN_OR,
    TOKEN_NOT,
    TOKEN_ASSIGN,
    TOKEN_IF,
    TOKEN_ELSE,
    TOKEN_IMPORT,
    TOKEN_RETURN,
    TOKEN_WHILE,
    TOKEN_FOR,
    TOKEN_IN, // 285
};

// The process-wide keyword table: keyword text to token kind (19 entries).
extern const std::map<std::string, std::int32_t> keyword_table;

class Scanner
{
  public:
    struct Token
    {
        std::int32_t kind = -1;
        std::string text;
        std::int32_t line = 0;
        std::int32_t column = 0;
    };

    Scanner() = default;
    virtual ~Scanner() = default;
    Scanner(const Scanner&) = delete;
    Scanner& operator=(const Scanner&) = delete;

    // The source name used in error texts; empty in the base.
    virtual std::string file_name() const { return std::string(); }
    // The next character as a non-negative code; 0 at the end (and after it).
    virtual std::int32_t next_char() = 0;

    // A copy of the current token, reading the first one when none is held.
    Token current();
    // Replaces the current token by the next one of the source.
    void advance();
    // Reads the next token of the source.
    Token scan();
    // The next character, from the pushback stack first; moves the counters.
    std::int32_t get();
    // Gives a character back; the counters are not moved back.
    void unget(std::int32_t c);
    // Throws ScannerError with the source name and current line in front.
    [[noreturn]] void raise_error(const std::string& message);

    std::int32_t line() const { return line_; }
    std::int32_t column() const { return column_; }

  private:
    Token scan_string(std::int32_t quote);
    Token scan_raw_string(Token token);

    Token current_;
    std::int32_t line_ = 1;
    std::int32_t column_ = 0;
    std::vector<std::int32_t> pushback_;
};

// A scanner over a text held in memory (the whole text is the source). A zero
// byte inside the text ends the source, as it does for every scanner.
class StringScanner : public Scanner
{
  public:
    explicit StringScanner(std::string text, std::string name = std::string())
        : text_(std::move(text)), name_(std::move(name))
    {}

    std::string file_name() const override { return name_; }
    std::int32_t next_char() override
    {
        if (position_ >= text_.size() || text_[position_] == '\0') {
            position_ = text_.size();
            return 0;
        }
        return static_cast<unsigned char>(text_[position_++]);
    }

  private:
    std::string text_;
    std::string name_;
    std::size_t position_ = 0;
};

} // namespace tvx::script
