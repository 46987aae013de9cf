/*
 * Gives a triangle mesh its collision tree, from a cache file when that still fits and by building
 * it otherwise. load_or_build() drives the rest: is_current() compares file times, read() loads
 * the file, read_bytes() checks it against the mesh, and a miss at any stage ends in build() and,
 * when allowed, write(). build() and file_bytes() fix the layout that read_bytes() takes apart, so
 * the three must change together. The write switch is shared by all caches, while the path is
 * settled once in the constructor.
 */
#include "physics/mopp_cache.h"

#include "utility/archive.h"
#include "utility/virtual_file_system.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>

namespace tvx {

MoppCode::MoppCode(const float offset_in[4], std::vector<std::uint8_t> code_in,
                   plat::physics::TriangleTree* tree_in)
    : code(std::move(code_in)), tree(tree_in)
{
    std::memcpy(offset, offset_in, sizeof offset);
}

// Runs only through release(), being private. The constructor adds no reference to the tree, so
// the one it is handed is given back here.
MoppCode::~MoppCode()
{
    if (tree)
        tree->release();
}

void MoppCode::release()
{
    if (--references_ <= 0)
        delete this;
}

// Multiplies and adds byte by byte, wrapping at 32 bits, then folds the high bits down once. For
// "a" h is 97, 97 >> 5 is 3, and the result 100 prints as 64 in hexadecimal.
std::uint32_t mopp_name_hash(const std::string& name)
{
    std::uint32_t h = 0;
    for (char ch : name) {
        if (ch == '\0')
            break;
        // Bytes above 127 count as negative whatever the platform's plain char is: 0xE9 adds -23.
        // Otherwise such names would hash differently between platforms.
        const auto c = static_cast<std::int32_t>(static_cast<signed char>(ch));
        h = h * 65599u + static_cast<std::uint32_t>(c);
    }
    // h + (h >> 5) with the sign copied in, as a signed value made positive.
    const auto s = static_cast<std::int32_t>(h);
    const std::uint32_t shifted = static_cast<std::uint32_t>(s >> 5);
    const std::uint32_t sum = h + shifted;
    // Negating as unsigned avoids signed overflow for 0x80000000, which stays as it is. With h =
    // 0xFFFFFFE0 the shift gives -1, the sum is -33 and 33 is returned.
    if (static_cast<std::int32_t>(sum) < 0)
        return 0u - sum;
    return sum;
}

namespace {

// One switch for the whole program. load_or_build() asks it; write() itself does not.
bool mopp_write_allowed_flag = true;

constexpr char kMoppTag[8] = {'P', 'E', 'L', 'M', 'B', 'V', 'H', '1'};
constexpr std::size_t kMoppHeaderSize = 8 + 4 + 4 + 4 + 4 + 8 + 4;

// Fields are copied one by one, never as a whole struct: they take 28 bytes in the file, but
// alignment of the 64-bit member may pad the struct to 32.
struct MoppHeaderFields
{
    std::uint32_t version;
    std::uint32_t pointer_size;
    std::uint32_t triangles;
    std::uint32_t vertices;
    std::uint64_t fingerprint;
    float scale;
};

void mopp_put(std::vector<std::uint8_t>& out, const void* p, std::size_t n)
{
    const auto* b = static_cast<const std::uint8_t*>(p);
    out.insert(out.end(), b, b + n);
}

} // namespace

void MoppCache::set_write_allowed(bool allowed)
{
    mopp_write_allowed_flag = allowed;
}

bool MoppCache::write_allowed()
{
    return mopp_write_allowed_flag;
}

MoppCache::MoppCache(const std::string& source_path, const std::string& mesh_name,
                     const plat::physics::TriangleMeshView& mesh, float scale)
    : source_path_(source_path), mesh_name_(mesh_name), mesh_(mesh), scale_(scale)
{
    cache_path_ = make_file_name();
}

// With native name "meshes/rock.v2.dat" and mesh "hull" the result is "meshes/rock.hull.mopp".
std::string MoppCache::file_name(const std::string& native_name, const std::string& mesh_name)
{
    std::string stem = native_name;
    const std::size_t dot = stem.find('.');
    if (dot != std::string::npos)
        stem.erase(dot);
    if (mesh_name.size() <= 30)
        return stem + "." + mesh_name + ".mopp";
    // The hash has eight hex digits at most, so a shortened name has up to 20 + 1 + 8 = 29
    // characters. It helps tell apart long names that share their first 20.
    char hash[16];
    std::snprintf(hash, sizeof hash, "%x", mopp_name_hash(mesh_name));
    return stem + "." + mesh_name.substr(0, 20) + "_" + hash + ".mopp";
}

namespace {

// Trees are still built where no virtual file system runs (tools); they
// are then neither read from nor written to files.
bool mopp_files_reachable()
{
    return Singleton<VirtualFileSystem>::exists();
}

} // namespace

std::string MoppCache::make_file_name() const
{
    const std::string native =
        mopp_files_reachable() ? VirtualFileSystem::native_name(source_path_) : source_path_;
    return file_name(native, mesh_name_);
}

bool MoppCache::is_current() const
{
    if (!mopp_files_reachable())
        return false;
    if (!VirtualFileSystem::file_exists(source_path_) || !VirtualFileSystem::file_exists(cache_path_))
        return false;
    // File times compare as signed 64-bit counts; equal times are current.
    const auto source_time = static_cast<std::int64_t>(VirtualFileSystem::file_time_of(source_path_));
    const auto cache_time = static_cast<std::int64_t>(VirtualFileSystem::file_time_of(cache_path_));
    return cache_time >= source_time;
}

MoppCode* MoppCache::build() const
{
    if (mesh_.triangle_count <= 0)
        return nullptr;
    plat::physics::TriangleTree* tree = plat::physics::TriangleTree::build(mesh_, scale_);
    std::vector<std::uint8_t> code;
    mopp_put(code, kMoppTag, sizeof kMoppTag);
    const MoppHeaderFields header{static_cast<std::uint32_t>(plat::physics::TriangleTree::library_version()),
                                  static_cast<std::uint32_t>(sizeof(void*)),
                                  static_cast<std::uint32_t>(mesh_.triangle_count),
                                  static_cast<std::uint32_t>(mesh_.vertex_count),
                                  mesh_.fingerprint(),
                                  scale_};
    mopp_put(code, &header.version, 4);
    mopp_put(code, &header.pointer_size, 4);
    mopp_put(code, &header.triangles, 4);
    mopp_put(code, &header.vertices, 4);
    mopp_put(code, &header.fingerprint, 8);
    mopp_put(code, &header.scale, 4);
    const std::vector<std::uint8_t> tree_bytes = tree->bytes();
    code.insert(code.end(), tree_bytes.begin(), tree_bytes.end());
    const plat::physics::Vec3 box_min = tree->box_min();
    const float offset[4] = {box_min.x, box_min.y, box_min.z, 0.0f};
    return new MoppCode(offset, std::move(code), tree);
}

// Works from the outside in, each test covering the bytes the next step reads. The tree itself is
// read only once the header matches this build and this mesh.
MoppCode* MoppCache::read_bytes(const std::uint8_t* bytes, std::size_t size, std::string& error) const
{
    if (size < 20) {
        error = "cache file " + cache_path_ + " is cut short in its header";
        return nullptr;
    }
    float offset[4];
    std::memcpy(offset, bytes, 16);
    std::uint32_t n = 0;
    std::memcpy(&n, bytes + 16, 4);
    // Subtracting cannot wrap because size is at least 20 here, whereas n + 20 could in 32 bits. A
    // 100-byte file may claim up to 80 code bytes.
    if (n > size - 20) {
        error = "cache file " + cache_path_ + " claims " + std::to_string(n) + " code bytes but holds " +
                std::to_string(size - 20);
        return nullptr;
    }
    const std::uint8_t* code = bytes + 20;
    if (n < kMoppHeaderSize || std::memcmp(code, kMoppTag, sizeof kMoppTag) != 0) {
        error = "cache file " + cache_path_ + " was not written by this engine";
        return nullptr;
    }
    MoppHeaderFields header;
    const std::uint8_t* at = code + sizeof kMoppTag;
    std::memcpy(&header.version, at, 4);
    std::memcpy(&header.pointer_size, at + 4, 4);
    std::memcpy(&header.triangles, at + 8, 4);
    std::memcpy(&header.vertices, at + 12, 4);
    std::memcpy(&header.fingerprint, at + 16, 8);
    std::memcpy(&header.scale, at + 24, 4);
    if (header.version != static_cast<std::uint32_t>(plat::physics::TriangleTree::library_version()) ||
        header.pointer_size != sizeof(void*)) {
        error = "cache file " + cache_path_ + " was written by another build";
        return nullptr;
    }
    // The scale must match exactly, and a NaN scale never does. The fingerprint comes last, so it
    // is worked out only when the counts and the scale already agree.
    if (header.triangles != static_cast<std::uint32_t>(mesh_.triangle_count) ||
        header.vertices != static_cast<std::uint32_t>(mesh_.vertex_count) || header.scale != scale_ ||
        header.fingerprint != mesh_.fingerprint()) {
        error = "cache file " + cache_path_ + " was made for another mesh";
        return nullptr;
    }
    std::string tree_error;
    plat::physics::TriangleTree* tree = plat::physics::TriangleTree::read(
        code + kMoppHeaderSize, n - kMoppHeaderSize, mesh_.triangle_count, tree_error);
    if (!tree) {
        error = "cache file " + cache_path_ + ": " + tree_error;
        return nullptr;
    }
    // The header stays in the kept bytes, so file_bytes() can write the same code back unchanged.
    return new MoppCode(offset, std::vector<std::uint8_t>(code, code + n), tree);
}

MoppCode* MoppCache::read() const
{
    if (!mopp_files_reachable())
        return nullptr;
    try {
        Archive archive = VirtualFileSystem::open_file(cache_path_, "r");
        if (!archive.has_store())
            return nullptr;
        const std::int64_t size = archive.size();
        // Up to 2^31 bytes are taken, which still fits the 32-bit length passed to checked_read().
        if (size < 0 || size > (std::int64_t{1} << 31))
            return nullptr;
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
        if (!bytes.empty())
            archive.checked_read(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
        std::string error;
        return read_bytes(bytes.data(), bytes.size(), error);
    } catch (const std::exception&) {
        // An unreadable cache is stale: the tree is built again.
        return nullptr;
    }
}

std::vector<std::uint8_t> MoppCache::file_bytes(const MoppCode& code)
{
    std::vector<std::uint8_t> out;
    mopp_put(out, code.offset, 16);
    const auto n = static_cast<std::uint32_t>(code.code.size());
    mopp_put(out, &n, 4);
    out.insert(out.end(), code.code.begin(), code.code.end());
    return out;
}

void MoppCache::write(const MoppCode& code) const
{
    if (!mopp_files_reachable())
        return;
    try {
        Archive archive = VirtualFileSystem::open_file(cache_path_, "w");
        if (!archive.has_store())
            return;
        const std::vector<std::uint8_t> bytes = file_bytes(code);
        archive.checked_write(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    } catch (const std::exception&) {
        // A location that cannot be written is skipped.
    }
}

// A file that is current by time but refused by read() falls through to build(), and the rewrite,
// if allowed, replaces it. A failed write does not matter to the caller, who gets the built code
// either way and owns one reference to it.
MoppCode* MoppCache::load_or_build() const
{
    if (is_current())
        if (MoppCode* code = read())
            return code;
    MoppCode* code = build();
    if (code && write_allowed())
        write(*code);
    return code;
}

} // namespace tvx
