/*
 * Builds a bundle in memory in the layout that BundleFileSystem reads. add_file and add_dir grow a
 * tree of nodes through node_at, and build turns it into one string of header, index and file data
 * without changing the tree. Offsets are worked out only in build, so files can be added in any
 * order beforehand.
 */
#include "utility/bundle_format.h"

#include <stdexcept>
#include <vector>

namespace tvx {

namespace {

// Lowest byte first, the order in which IndexReader puts the value together again: 258 becomes 02
// 01 00 00.
void put_u32(std::string& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(char(v >> (8 * i)));
}

void put_u64(std::string& out, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        out.push_back(char(v >> (8 * i)));
}

} // namespace

// Creates the nodes that path still lacks. Empty components are skipped, so "a//b" and "a\\b"
// reach the same node, and an empty path gives the root. A component with a separator behind it
// becomes a directory.
BundleWriter::Node& BundleWriter::node_at(const std::string& path, bool is_dir)
{
    Node* node = &root_;
    size_t start = 0;
    while (start < path.size()) {
        size_t end = path.find_first_of("/\\", start);
        if (end == std::string::npos)
            end = path.size();
        if (end > start) {
            node = &node->children[path.substr(start, end - start)];
            node->is_dir = end < path.size() || is_dir;
        }
        start = end + 1;
    }
    return *node;
}

void BundleWriter::add_file(const std::string& path, const std::string& data, bool present)
{
    Node& node = node_at(path, false);
    // A path ending in a separator makes node_at mark the last node as a directory, so the flag is
    // set again here.
    node.is_dir = false;
    node.present = present;
    node.data = data;
}

void BundleWriter::add_dir(const std::string& path, bool present)
{
    Node& node = node_at(path, true);
    node.is_dir = true;
    node.present = present;
}

std::string BundleWriter::build(uint32_t version) const
{
    if (version != 1 && version != 2)
        throw std::invalid_argument("BundleWriter: index version must be 1 or 2");
    // Lay the index out once to learn its size, then again with the real
    // data offsets.
    std::vector<const Node*> files;
    // Offsets have a fixed width, so both passes give the same length. In version 2, one file "a"
    // of 3 bytes takes a 16-byte record and a 1-byte end tag; behind the 16-byte header its data
    // starts at 33.
    auto write_index = [&](std::string& out, uint64_t data_start) {
        uint64_t next = data_start;
        // Both passes fill files; without this the data would be appended twice.
        files.clear();
        auto write_list = [&](auto& self, const Node& dir) -> void {
            for (const auto& [name, node] : dir.children) {
                if (node.is_dir) {
                    if (version == 2)
                        out.push_back(char(1));
                    else
                        put_u32(out, 0xFFFFFFFFu);
                    out.push_back(char(node.present ? 1 : 0));
                    out += name;
                    out.push_back(char(0));
                    self(self, node);
                } else {
                    if (version == 2) {
                        out.push_back(char(2));
                        put_u64(out, next);
                    } else {
                        put_u32(out, uint32_t(next));
                    }
                    put_u32(out, uint32_t(node.data.size()));
                    out.push_back(char(node.present ? 1 : 0));
                    out += name;
                    out.push_back(char(0));
                    next += node.data.size();
                    // Collected in the order in which next advances, which the final loop needs
                    // for the data to land at the written offsets.
                    files.push_back(&node);
                }
            }
            if (version == 2)
                out.push_back(char(3));
            else
                put_u32(out, 0xFFFFFFFEu);
        };
        write_list(write_list, root_);
    };
    std::string header = "BNDL";
    put_u32(header, version);
    put_u64(header, 0);
    std::string index;
    write_index(index, 0);
    uint64_t data_start = header.size() + index.size();
    index.clear();
    write_index(index, data_start);
    std::string out = header + index;
    for (const Node* file : files)
        out += file->data;
    return out;
}

} // namespace tvx
