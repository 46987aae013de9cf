// Loading XML definition files.
//
// An XMLDocument is the root element of a loaded file (it is an XMLNode, so
// it is used wherever the root is wanted) together with the loader's state:
// the entity table, the macro scope, the file's directory and the set of
// files it included.
//
// load() reads a file through the file system it is given, or without one
// through the file system the document was given before (an included
// document is given its includer's), else the process-wide virtual file
// system. It prefers the binary
// parse cache beside the file (the file's full path + ".bin") while that is at
// least as new as the file and, with check_include_times, as every file the
// file included; otherwise it parses the text and, with write_cache_enabled,
// writes a new cache (to a temporary file that is then renamed over the old
// one). A damaged cache is passed over and the text parsed instead.
//
// Errors: with throw_errors set (the default) parse errors leave load() as
// tvx::ErrorWithCStack ("file (line): message") or the archive's
// std::range_error; with it clear the document is emptied and load() answers
// false. A file that cannot be opened answers false either way.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "utility/xml_node.h"

namespace tvx
{

class Archive;
class FileSystem;

class XMLDocument : public XMLNode
{
public:
    // Process-wide switches.
    // Parse and cache errors leave load() as exceptions (else false).
    static inline bool throw_errors = true;
    // `xi:include` elements are resolved (else kept as plain elements).
    static inline bool includes_enabled = true;
    // A cache is also stale when an included file is newer.
    static inline bool check_include_times = true;
    // A successful text parse writes the binary cache.
    static inline bool write_cache_enabled = false;

    // Limits that bound what a hostile file can make the parser do; errors
    // name the file and line.
    static constexpr int max_element_depth = 256;
    static constexpr int max_include_depth = 32;
    static constexpr std::size_t max_macro_text = 1u << 20;
    static constexpr std::size_t max_macro_bytes = 8u << 20;
    // Replacements of one macro (or parameter) in one text beyond the calls
    // (or occurrences) the text held: more made by its own replacements is
    // a runaway.
    static constexpr std::size_t max_macro_replacements = 1000;
    // Bytes that the replacements of one text may rewrite in all: bounds
    // the time a text of many growing macro calls takes.
    static constexpr std::size_t max_macro_work = 64u << 20;
    // The work that macro expansion may cause over a whole document, in
    // bytes: text given back to be read again, texts searched and rewritten
    // (at an eighth), and a fixed amount per element and per '<' of a macro
    // body. A fixed allowance plus a multiple of the file's size, never more
    // than a fixed cap: the parse time of any file stays proportional to its
    // size. Going over it is the parse error "Macro expansion too large for
    // this document", naming the file and line. Real content expands a few
    // kilobytes per call: the allowance of a small file is two megabytes.
    static constexpr std::size_t expansion_allowance = 2u << 20;
    static constexpr std::size_t expansion_per_byte = 128;
    static constexpr std::size_t max_expansion_budget = 512u << 20;
    static std::size_t expansion_budget(std::size_t file_size)
    {
        const std::size_t limit = (max_expansion_budget - expansion_allowance) / expansion_per_byte;
        return file_size >= limit ? max_expansion_budget : expansion_allowance + file_size * expansion_per_byte;
    }

    XMLDocument();
    ~XMLDocument();
    // With the global operators; XMLNode's operator delete hands a
    // document deleted through a node pointer to this one.
    static void* operator new(std::size_t size) { return ::operator new(size); }
    static void operator delete(void* memory) noexcept { ::operator delete(memory); }
    XMLDocument(const XMLDocument&) = delete;
    XMLDocument& operator=(const XMLDocument&) = delete;

    XMLNode& root() { return *this; }
    const XMLNode& root() const { return *this; }

    // Reads the file at path (a virtual path) into the root; false when it
    // cannot be opened, when the text holds an unknown entity, or on errors
    // with throw_errors clear.
    bool load(const std::string& path);
    // The same through `files`, which the document keeps for its later loads
    // and its includes.
    bool load(FileSystem& files, const std::string& path);
    // The file system the document was given, or null.
    FileSystem* file_system() const { return files_; }
    // Parses text held in memory (document name "#internal_file"); no cache.
    bool parse_memory(const std::string& text);
    // Parses the archive's content into the root.
    bool parse(Archive& archive);

    // Sets directory and file name from path.
    void split_path(const std::string& path);
    // The path a reference (an include's href) names relative to this
    // document's directory.
    std::string resolve_path(const std::string& reference) const;
    void add_include(const std::string& path);
    void add_includes_of(const XMLDocument& other);

    // The binary parse cache.
    void write_cache(Archive& archive) const;
    // Reads a cache positioned at its start; on a damaged cache throws with
    // throw_errors set, else empties the root and answers false.
    bool read_cache(Archive& archive);
    // -1 without the 'X', 'M', 'L' header, 0 when shorter than 4 bytes, else
    // the format version byte. The position is put back to 0.
    static int cache_version(Archive& archive);
    static constexpr int cache_format_version = 1;

    const std::map<script::idstring, std::string>& entities() const { return entities_; }
    const std::string& directory() const { return directory_; }
    const std::string& file_name() const { return file_name_; }
    const std::string& path() const { return path_; }
    bool no_cache() const { return no_cache_; }
    void set_no_cache(bool no_cache) { no_cache_ = no_cache; }
    // Normalised paths of every file included while parsing, directly or not.
    const std::set<std::string>& includes() const { return includes_; }
    XMLMacroScope& macro_scope() { return *scope_; }

    // Makes this document parse its includes into `includer`'s macro scope
    // and remembers the chain of includers (to refuse include cycles).
    void borrow_scope_of(XMLDocument& includer);
    const XMLDocument* includer() const { return includer_; }
    // The document a script created this root with (which owns it), or null.
    XMLDocument* owned_document() const { return owned_document_; }
    void set_owned_document(XMLDocument* document) { owned_document_ = document; }

private:
    // Reads the cache; throws on damage.
    void read_cache_or_throw(Archive& archive);
    // Empties the root and the include set.
    void empty_document();
    // Writes the cache of path beside it, replacing the old one atomically.
    void store_cache(FileSystem& files, const std::string& path) const;
    // load() through one file system.
    bool load_through(FileSystem& files, const std::string& path);

    std::map<script::idstring, std::string> entities_;
    XMLMacroScope* scope_ = nullptr;
    bool owns_scope_ = true;
    std::string directory_;
    std::string file_name_;
    std::string path_;
    bool no_cache_ = false;
    std::set<std::string> includes_;
    const XMLDocument* includer_ = nullptr;
    XMLDocument* owned_document_ = nullptr;
    // Where load() reads, when given; null: the process-wide one.
    FileSystem* files_ = nullptr;
    // Holds the nodes of the last parse or cache read (emptied before the
    // next one).
    XMLArena arena_;
};

} // namespace tvx
