#pragma once
// The XML text a reader fuzz target hands to its reader.
//
// The first byte of the input says how the rest is read: with its high bit
// set the remaining bytes are the document itself (the seeds taken from real
// files); otherwise they drive a small grammar that writes a document from
// the reader's own element and attribute names and from values readers
// treat specially, so that the fuzzer spends its time in the reader rather
// than on the XML syntax. The low bits are left to the target (most use them
// to choose among several readers).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzz {

struct XmlVocabulary
{
    const char* root;
    std::vector<const char*> elements;
    std::vector<const char*> attributes;
    // Values with a meaning to this reader (names it looks up, keywords).
    std::vector<const char*> values;
};

// Values that number and text readers treat at their edges.
inline const char* const xml_edge_values[] = {
    "0",     "1",        "-1",    "0.5", "2",     "1e30",       "-1e30",       "nan",
    "inf",   "true",     "false", "",    "yes",   "2147483647", "-2147483648", "4294967296",
    "1 2 3", "0 0 1 90", "1 2",   "a",   "@m",    "$x",         "..\\..\\x",   "data/x.xml",
    "0x10",  " 7 ",      "1,2",   "-0",  "65536", "8192",       "8193",        "ffffffff",
};

class XmlGrammar
{
  public:
    static constexpr std::size_t max_text = 1u << 16;
    static constexpr std::size_t max_depth = 12;

    XmlGrammar(const std::uint8_t* data, std::size_t size, const XmlVocabulary& words)
        : data_(data), size_(size), words_(words)
    {}

    std::string write()
    {
        out_ = "<";
        out_ += words_.root;
        attributes();
        out_ += ">";
        std::vector<const char*> open;
        while (at_ < size_ && out_.size() < max_text) {
            switch (next() % 8) {
            case 0:
            case 1:
            case 2: { // an element, empty or left open
                const char* name = pick(words_.elements);
                out_ += "\n<";
                out_ += name;
                attributes();
                if ((next() & 1) != 0 || open.size() >= max_depth) {
                    out_ += "/>";
                } else {
                    out_ += ">";
                    open.push_back(name);
                }
                break;
            }
            case 3:
            case 4: // the innermost element ends
                if (!open.empty()) {
                    out_ += "</";
                    out_ += open.back();
                    out_ += ">";
                    open.pop_back();
                }
                break;
            case 5: // text
                out_ += escaped(value());
                break;
            case 6: // a macro the values may call
                out_ += "<xdefine name=\"m\" value=\"" + escaped(value()) + "\"/>";
                break;
            default: // a comment, so that a reader meets nodes that are not elements
                out_ += "<!--" + std::string(1, char('a' + next() % 26)) + "-->";
                break;
            }
        }
        while (!open.empty()) {
            out_ += "</";
            out_ += open.back();
            out_ += ">";
            open.pop_back();
        }
        out_ += "</";
        out_ += words_.root;
        out_ += ">\n";
        return out_;
    }

  private:
    std::uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }

    const char* pick(const std::vector<const char*>& list)
    {
        const std::uint8_t b = next();
        return list.empty() ? "x" : list[b % list.size()];
    }

    void attributes()
    {
        const int count = next() % 6;
        for (int i = 0; i < count; ++i)
            out_ += std::string(" ") + pick(words_.attributes) + "=\"" + escaped(value()) + "\"";
    }

    std::string value()
    {
        switch (next() % 5) {
        case 0:
        case 1:
            return pick(words_.values);
        case 2:
            return xml_edge_values[next() % (sizeof xml_edge_values / sizeof xml_edge_values[0])];
        case 3: { // a list of numbers
            std::string text;
            const int count = 1 + next() % 17;
            for (int i = 0; i < count; ++i)
                text += (i ? " " : "") + std::to_string(int(next()) - 64);
            return text;
        }
        default: { // printable bytes
            std::string text;
            const int count = next() % 24;
            for (int i = 0; i < count; ++i)
                text.push_back(char(0x20 + next() % 95));
            return text;
        }
        }
    }

    static std::string escaped(const std::string& text)
    {
        std::string out;
        for (char c : text) {
            switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out.push_back(c);
            }
        }
        return out;
    }

    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
    const XmlVocabulary& words_;
    std::string out_;
};

// The document of an input whose first byte has been read: the rest as it
// stands when raw, else the grammar's document.
inline std::string xml_text(const std::uint8_t* rest, std::size_t size, bool raw, const XmlVocabulary& words)
{
    if (raw)
        return std::string(reinterpret_cast<const char*>(rest), size);
    return XmlGrammar(rest, size, words).write();
}

// Largest input a reader target takes.
constexpr std::size_t max_xml_input = 1u << 16;

} // namespace fuzz
