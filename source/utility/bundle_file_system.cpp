/*
 * Loads the index of one bundle into a tree of name maps and answers file-system calls from it.
 * IndexReader turns archive bytes into numbers and names, IndexParser builds the tree from them,
 * and load_index runs both, clearing everything when either throws. Lookups then go through
 * find_entry, which remembers its last answer; exists, claims, list, open and container_path
 * differ in how they treat an absent or empty entry and in when they turn to the fallback.
 * Pointers from find_entry hold only until the index is next reset or loaded.
 */
#include "utility/bundle_file_system.h"

#include "utility/string_utils.h"
#include "utility/virtual_file_system.h"

#include <cstring>
#include <stdexcept>
#include <vector>

namespace tvx {

namespace {

// No request path equals this, so a new index never answers from its
// last-lookup cache.
const char* const kNoLookup = "file_name_that_should_never_exist_:\\/$";

// Reads an index through a buffer filled from the archive in large steps.
// A record that runs past the end of the archive throws the archive's own
// read error.
class IndexReader
{
  public:
    explicit IndexReader(Archive& archive) : archive_(archive) {}

    uint8_t u8()
    {
        need(1);
        return buffer_[at_++];
    }

    uint32_t u32()
    {
        need(4);
        // The pointer is taken after need, which may move the buffer. The lowest byte comes first
        // whatever the host's byte order: 02 01 00 00 gives 258.
        const uint8_t* b = buffer_.data() + at_;
        at_ += 4;
        return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    }

    uint64_t u64()
    {
        // Two statements, because the operands of a single expression could be evaluated in either
        // order and the low half comes first in the file.
        uint64_t low = u32();
        uint64_t high = u32();
        return low | high << 32;
    }

    void bytes(void* out, size_t count)
    {
        need(count);
        std::memcpy(out, buffer_.data() + at_, count);
        at_ += count;
    }

    // A name runs to its zero byte, however far that is; one that the end
    // of the bundle cuts gives the archive's read error.
    std::string name()
    {
        // Counts the bytes already searched, so a long name is not searched again from its
        // beginning after a refill. start is fetched anew each round because need can shift or
        // reallocate the buffer.
        size_t scanned = 0;
        for (;;) {
            const uint8_t* start = buffer_.data() + at_;
            size_t have = buffer_.size() - at_;
            const void* zero = have > scanned ? std::memchr(start + scanned, 0, have - scanned) : nullptr;
            if (zero) {
                size_t length = static_cast<const uint8_t*>(zero) - start;
                std::string text(reinterpret_cast<const char*>(start), length);
                at_ += length + 1;
                return text;
            }
            scanned = have;
            // One byte more than is buffered is enough to force a refill; need then reads ahead in
            // a large step.
            need(have + 1);
        }
    }

  private:
    // Makes count bytes available from at_.
    void need(size_t count)
    {
        size_t have = buffer_.size() - at_;
        if (have >= count)
            return;
        // Consumed bytes are dropped only when a refill is due, leaving the unread tail in front.
        // With 10 unread bytes and a count of 14, 4 are missing, and 65536 are read if the archive
        // has that many left.
        buffer_.erase(buffer_.begin(), buffer_.begin() + at_);
        at_ = 0;
        int64_t left = archive_.size() - archive_.position();
        size_t missing = count - have;
        if (left < int64_t(missing)) {
            // Let the archive report the read past its end.
            std::vector<uint8_t> scratch(missing);
            archive_.checked_read(scratch.data(), uint32_t(missing));
            left = int64_t(missing);
        }
        // At least the missing bytes, otherwise up to 64 KiB but no more than is left, so that
        // reading ahead does not itself run past the end. The archive's position can therefore be
        // well ahead of the record being parsed.
        size_t step = std::max<size_t>(missing, size_t(std::min<int64_t>(left, 64 * 1024)));
        size_t old = buffer_.size();
        buffer_.resize(old + step);
        int64_t before = archive_.position();
        archive_.checked_read(buffer_.data() + old, uint32_t(step));
        // The count comes from how far the position moved, so bytes that did not arrive are cut
        // off below instead of being parsed as zeros.
        size_t got = size_t(archive_.position() - before);
        buffer_.resize(old + got);
        if (got < missing)
            Archive::throw_read_past_end(archive_.name());
    }

    Archive& archive_;
    std::vector<uint8_t> buffer_;
    size_t at_ = 0;
};

// Builds the tree from a flat stream of records: a directory's record is followed at once by its
// own list, and an end record closes the innermost open list. The two index versions differ only
// in how a record starts.
class IndexParser
{
  public:
    IndexParser(IndexReader& reader, uint32_t version, const std::string& label)
        : reader_(reader), version_(version), label_(label)
    {}

    void read_list(BundleFileSystem::EntryMap& map, int depth)
    {
        for (;;) {
            bool directory;
            BundleFileSystem::Entry entry;
            // Version 2 opens a record with one tag byte: 3 ends the list, 1 is a directory, 2 a
            // file with a 64-bit offset and a 32-bit size.
            if (version_ == 2) {
                uint8_t tag = reader_.u8();
                if (tag == 3)
                    return;
                if (tag == 1) {
                    directory = true;
                } else if (tag == 2) {
                    directory = false;
                    entry.offset = reader_.u64();
                    entry.size = reader_.u32();
                } else {
                    continue; // unknown tags are skipped byte by byte
                }
            } else {
                // Version 1 has no tag: the first four bytes are the end marker -2, the directory
                // marker -1, or else the file's offset itself. The cast through uint32_t below
                // keeps offsets of 2 GiB and more positive.
                int32_t marker = int32_t(reader_.u32());
                if (marker == -2)
                    return;
                directory = marker == -1;
                if (!directory) {
                    entry.offset = uint32_t(marker);
                    entry.size = reader_.u32();
                }
            }
            entry.present = reader_.u8() != 0;
            // The index is read whole. Every record takes bytes of it, so the
            // entries are as many as the bundle's bytes hold, and no more.
            std::string name = reader_.name();
            if (!directory) {
                // A second record of the same name is dropped (without
                // making an entry of it first).
                map.try_emplace(std::move(name), std::move(entry));
                continue;
            }
            // The root's list has depth 0, so a directory record met at depth 255 is accepted and
            // one at depth 256 is refused. This bounds the recursion here and, since walk follows
            // the same tree, there too.
            if (depth + 1 > BundleFileSystem::kMaxDepth)
                fail("its directories nest deeper than " + std::to_string(BundleFileSystem::kMaxDepth) +
                     " levels");
            entry.child = SharedPtr<BundleFileSystem::EntryMap>(new BundleFileSystem::EntryMap);
            // The map's copy of the entry shares the child, so the records read next fill the
            // placed directory as well. If the name was taken, only the local entry holds the
            // child, which goes away at the end of this round.
            auto placed = map.emplace(std::move(name), entry);
            // A second record of the same name is read and dropped with its
            // subtree.
            read_list(*entry.child, depth + 1);
            (void)placed;
        }
    }

  private:
    [[noreturn]] void fail(const std::string& why)
    {
        throw std::runtime_error("Bundle " + label_ + " is damaged: " + why);
    }

    IndexReader& reader_;
    uint32_t version_;
    std::string label_;
};

// Goes depth first in name order and stops at the first path that visitor holds as a file. found
// is a reference so that the outer levels stop as well. The present flag is not consulted, so
// entries marked absent count too.
void walk(const BundleFileSystem::EntryMap& map, const std::string& parent, FileSystem* visitor, bool& found)
{
    for (const auto& [name, entry] : map) {
        std::string path = parent + "\\" + name;
        if (visitor->exists(path) && !visitor->is_dir(path)) {
            found = true;
            return;
        }
        if (entry.child) {
            walk(*entry.child, path, visitor, found);
            if (found)
                return;
        }
    }
}

} // namespace

bool bundle_pattern_match(const std::string& name, const std::string& pattern)
{
    // Tested first because as a glob "*.*" would demand a dot, while here it also takes a name
    // such as "readme".
    if (pattern == "*.*" || pattern == "*")
        return true;
    if (pattern.find_first_of("*?") == std::string::npos)
        return name == pattern;
    return glob_match(name.c_str(), pattern.c_str(), false);
}

BundleFileSystem::Index::Index() : last_lookup(kNoLookup)
{
    std::memcpy(magic, "BNDL", 4);
    std::memset(reserved, 0, sizeof reserved);
}

BundleFileSystem::BundleFileSystem(FileSystem* fallback, VirtualFileSystem* files)
    : fallback_(fallback), files_(files)
{}

bool BundleFileSystem::bundles_in_use() const
{
    return files_ == nullptr || files_->use_bundles();
}

void BundleFileSystem::reset()
{
    // Replacing the whole index also drops the cached last_result, which would otherwise point
    // into the old tree. name_, bundle_path_ and loaded_ are left to the callers.
    index_ = Index();
    file_time_ = 0;
}

void BundleFileSystem::load_index(const Archive& archive)
{
    try {
        index_.archive = archive;
        // Clearing the root destroys the entries that last_result may point to, so the lookup
        // cache has to go with it.
        index_.root.clear();
        index_.last_lookup = kNoLookup;
        index_.last_result = nullptr;
        std::string label = archive.name().empty() ? bundle_path_ : archive.name();
        IndexReader reader(index_.archive);
        reader.bytes(index_.magic, 4);
        index_.version = reader.u32();
        // These 8 bytes complete a 16-byte header, and the first index record follows directly.
        reader.bytes(index_.reserved, 8);
        if (index_.version == 1 || index_.version == 2) {
            IndexParser parser(reader, index_.version, label);
            parser.read_list(index_.root, 0);
        }
    } catch (...) {
        // Never keep half an index: a damaged bundle answers nothing.
        reset();
        loaded_ = false;
        throw;
    }
}

const BundleFileSystem::Entry* BundleFileSystem::find_entry(const std::string& path)
{
    // The cache is keyed by the path as given, before lookup_form, so exists followed by open on
    // one path costs a string comparison. Null answers are cached too. The call thus writes to
    // index_, and threads sharing this object need a lock around it.
    if (path == index_.last_lookup)
        return index_.last_result;
    std::string p = lookup_form(path);
    const EntryMap* map = &index_.root;
    const Entry* result = nullptr;
    size_t start = 0;
    for (;;) {
        size_t cut = p.find('\\', start);
        bool last = cut == std::string::npos;
        std::string component = last ? p.substr(start) : p.substr(start, cut - start);
        auto it = map->find(component);
        if (it == map->end())
            break;
        // An absent directory ends the search and stands for everything below it: with "a" marked
        // absent, "a\\b\\c" yields the entry of "a", so exists says false while claims can still
        // say true.
        if (last || !it->second.present) {
            result = &it->second;
            break;
        }
        // A file has no child map, so a path that continues below a file finds nothing.
        map = it->second.child.get();
        if (!map)
            break;
        start = cut + 1;
    }
    index_.last_lookup = path;
    index_.last_result = result;
    return result;
}

// The common end of open_patch and open_custom_level, which first reset the index and set
// bundle_path_. An archive without a store counts as a missing bundle and gives false; an
// exception is passed on once the state is cleared.
bool BundleFileSystem::open_bundle()
{
    if (files_ == nullptr) {
        loaded_ = false;
        return false;
    }
    try {
        Archive archive = files_->open(bundle_path_, "rc");
        if (!archive.has_store()) {
            loaded_ = false;
            return false;
        }
        file_time_ = files_->file_time(bundle_path_);
        load_index(archive);
        loaded_ = true;
        return true;
    } catch (...) {
        reset();
        loaded_ = false;
        throw;
    }
}

bool BundleFileSystem::open_level(const std::string& path)
{
    no_claim_ = false;
    std::string p = lookup_form(path);
    // Only the last component names the bundle: "levels\\village" leads to
    // "bundles\\village.bundle".
    size_t cut = p.rfind('\\');
    std::string n = cut == std::string::npos ? p : p.substr(cut + 1);
    // name_ is stored before anything is opened, so asking again for a level whose bundle was
    // missing or damaged also ends here, without another attempt.
    if (n == name_)
        return false;
    name_ = n;
    reset();
    bundle_path_ = "bundles\\" + n + ".bundle";
    if (files_ == nullptr) {
        loaded_ = false;
        return false;
    }
    try {
        Archive archive = files_->open(bundle_path_, "rc");
        if (!archive.has_store()) {
            archive = files_->open("bundles\\quick.bundle", "rc");
            if (!archive.has_store()) {
                loaded_ = false;
                return false;
            }
            // container_path reports bundle_path_, so it must name the file really opened. name_
            // keeps the level's name, by which a repeated request is recognised.
            bundle_path_ = "bundles\\quick.bundle";
        }
        file_time_ = files_->file_time(bundle_path_);
        load_index(archive);
        loaded_ = true;
        return true;
    } catch (...) {
        reset();
        loaded_ = false;
        throw;
    }
}

bool BundleFileSystem::open_patch()
{
    no_claim_ = true;
    name_ = "patch";
    reset();
    bundle_path_ = "bundles\\patch.bundle";
    return open_bundle();
}

bool BundleFileSystem::open_custom_level(const std::string& name)
{
    no_claim_ = true;
    name_ = name;
    reset();
    bundle_path_ = "custom_levels\\" + name + ".bundle";
    return open_bundle();
}

bool BundleFileSystem::walk_index(FileSystem* visitor)
{
    bool found = false;
    walk(index_.root, std::string(), visitor, found);
    return found;
}

bool BundleFileSystem::exists(const std::string& path)
{
    if (!loaded_ || !bundles_in_use())
        return false;
    const Entry* entry = find_entry(path);
    return entry && entry->present;
}

bool BundleFileSystem::is_dir(const std::string& path)
{
    const Entry* entry = find_entry(path);
    return entry && entry->present && entry->is_dir();
}

bool BundleFileSystem::claims(const std::string& path)
{
    if (no_claim_ || !loaded_ || !bundles_in_use())
        return false;
    return find_entry(path) != nullptr;
}

bool BundleFileSystem::is_read_only()
{
    return true;
}

bool BundleFileSystem::make_dir(const std::string&)
{
    return false;
}

bool BundleFileSystem::delete_file(const std::string&)
{
    return false;
}

FileTime BundleFileSystem::file_time(const std::string&)
{
    // Index entries carry no times, so every path reports that of the bundle file, or 0 after a
    // reset.
    return file_time_;
}

bool BundleFileSystem::fallback_holds(const std::string& path)
{
    return fallback_ && fallback_->exists(path);
}

std::string BundleFileSystem::system_path(const std::string& path)
{
    if (fallback_holds(path))
        return fallback_->system_path(path);
    return "bundle_" + path;
}

std::string BundleFileSystem::full_path(const std::string& path)
{
    if (fallback_holds(path))
        return fallback_->full_path(path);
    return path;
}

std::string BundleFileSystem::container_path(const std::string& path, uint64_t* offset, uint32_t* size)
{
    // The fallback is asked before the index here, the reverse of open. This return leaves offset
    // and size unwritten, so a caller must set them beforehand.
    if (fallback_holds(path))
        return fallback_->system_path(path);
    const Entry* entry = find_entry(path);
    if (entry && entry->present && !entry->is_dir() && entry->size != 0) {
        if (offset)
            *offset = entry->offset;
        if (size)
            *size = entry->size;
        // The offset counts from the start of the bundle file, so the bundle's own path is
        // returned, located through the fallback when that holds it.
        return system_path(bundle_path_);
    }
    if (offset)
        *offset = 0;
    if (size)
        *size = 0;
    return path;
}

Archive BundleFileSystem::open(const std::string& path, const std::string& mode)
{
    // A bundle is read-only: append and update modes would give archives
    // whose writes go nowhere.
    if (mode.find_first_of("wa+") != std::string::npos)
        return empty_archive();
    const Entry* entry = find_entry(path);
    // An entry of size 0 has no bytes in the bundle and is left to the fallback, as are unlisted
    // paths, absent entries and directories.
    if (!entry || !entry->present || entry->is_dir() || entry->size == 0) {
        if (fallback_)
            return fallback_->open(path, mode);
        return empty_archive();
    }
    // The window takes a signed 64-bit start, and a larger offset would turn negative in the cast.
    // Offsets from a version 1 index have 32 bits and cannot reach this limit.
    if (entry->offset > uint64_t(INT64_MAX))
        throw std::range_error("Attempt to grow archive " + index_.archive.name() + " beyond limits");
    Archive window(index_.archive, int64_t(entry->offset), int64_t(entry->size), false);
    window.set_name(path);
    return window;
}

void BundleFileSystem::list(std::vector<std::string>& out, const std::string& dir, const std::string& pattern,
                            bool dirs)
{
    if (!loaded_ || !bundles_in_use())
        return;
    const Entry* entry = find_entry(dir);
    if (!entry || !entry->present || !entry->is_dir())
        return;
    std::vector<std::string> parts;
    split_string(parts, pattern, ";", false);
    std::vector<const std::string*> names;
    for (const auto& [name, child] : *entry->child)
        if (child.present && child.is_dir() == dirs)
            names.push_back(&name);
    // Keeps a name that several parts match from being listed twice. Output follows the order of
    // the parts, then the byte order of names: "b*;*" over a, b1 and c gives b1, a, c.
    std::vector<bool> taken(names.size(), false);
    for (const std::string& part : parts)
        for (size_t i = 0; i < names.size(); ++i)
            if (!taken[i] && bundle_pattern_match(*names[i], part)) {
                taken[i] = true;
                out.push_back(*names[i]);
            }
}

} // namespace tvx
