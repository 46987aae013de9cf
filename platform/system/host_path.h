// The one place where engine paths become host paths.
//
// Engine paths are UTF-8 with '\\' (or '/') separators and were written for
// a file system that ignores letter case. Below a mount root (kept verbatim,
// letter case and leading '/' included) every component is looked up
// case-insensitively, folding ASCII A-Z only; when several names differ
// only in case, the exact spelling wins, else the smallest in byte order.
// Components that do not exist keep the engine's spelling, so new files
// are created as named.
//
// Confinement: a path with a ".." component or a ':' (drive letters,
// streams), or an absolute path below an empty root, is refused; callers
// treat a refusal as "not found".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace plat {

// True when path stays below whatever root it is joined to: no ".."
// component and no ':'. Either separator counts.
bool is_confined_path(std::string_view path);

// Host form of a mount root: '\\' becomes '/', letter case kept, a final
// '/' added unless the root is empty (the current directory).
std::string host_root(std::string_view root);

// Resolves rel below root (a host_root result) into out. Leading
// separators of rel are ignored under a non-empty root; under the empty
// root they would make an absolute path and are refused. A final
// separator of rel is dropped; an empty rel gives the root itself (with its
// final "/"). Returns false when the path is refused.
bool resolve_host_path(const std::string& root, std::string_view rel, std::string& out);

// Resolves rel below root as resolve_host_path would, but from the folder
// listings already held, without asking the disk: false when they cannot
// answer (a folder never listed, a name its listing lacks, a refused
// path). A change on the disk since the listings were read is not seen, so
// the answer serves an operation that fails when the path is wrong (opening
// a file), with resolve_host_path asked after such a failure.
bool resolve_known_host_path(const std::string& root, std::string_view rel, std::string& out);

// A count that changes whenever a folder listing held is read again or
// forgotten: while it stays the same, resolve_known_host_path gives the
// same answers, so a caller may keep them.
std::uint64_t host_listing_generation();

// Forgets the cached listing of a host directory (no final '/'), after the
// engine created or removed an entry in it.
void forget_host_directory(const std::string& directory);

// ASCII-only lower-casing, the folding rule of engine paths.
std::string fold_case(std::string_view text);

} // namespace plat
