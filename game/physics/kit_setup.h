// The physics kit's replaceable services: its memory manager, the stream
// factory for its file and console streams, its console and its error
// handler, installed by init_havok and init_havok_error_handling (always
// called together, in that order) when the application starts and again
// after World::clear shuts the kit's base system down, so that every world
// starts with fresh services.
//
// Every kit message is dropped: nothing is shown, written or thrown, and no
// kit condition stops the program. Console streams accept and discard text.
// Kit memory comes from the engine heap (operator new), 16-byte aligned,
// each block preceded by a 32-bit word with its distance from the start of
// the heap block; temporary stack memory comes in blocks of at least 32768
// bytes, one released block being kept for reuse. Bullet's own allocations
// use the same scheme, so any memory manager, old or new, frees them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <utility>

namespace tvx {

// A kit object with a reference count that starts at 1 (the kit's).
class hkReferencedObject
{
  public:
    virtual ~hkReferencedObject() = default;
    void add_reference() { ++reference_count_; }
    // Drops one reference; the object deletes itself at 0.
    void remove_reference();
    int reference_count() const { return reference_count_; }

  private:
    int reference_count_ = 1;
};

class hkDebugMemory
{
  public:
    // The stack-block header keeps the four stack fields as they stood:
    // four pointer-sized words.
    static constexpr std::int32_t kStackHeader = 4 * static_cast<std::int32_t>(sizeof(void*));
    static constexpr std::int32_t kMinimumStackBlock = 32768;

    hkDebugMemory() = default;
    hkDebugMemory(const hkDebugMemory&) = delete;
    hkDebugMemory& operator=(const hkDebugMemory&) = delete;
    // Returns the spare stack block, if any, to the engine heap.
    ~hkDebugMemory();

    void add_reference() { ++reference_count; }
    void remove_reference();

    // The memory class is accepted and not used.
    void* allocate(std::int32_t size, int memory_class);
    void free(void* address); // null does nothing
    // alignment is a power of two.
    void* allocate_aligned(std::int32_t alignment, std::int32_t size, int memory_class);
    void free_aligned(void* address);
    void* allocate_chunk(std::int32_t size, int memory_class);
    void free_chunk(void* address, std::int32_t size, int memory_class);

    // A stack block for a temporary allocation of n bytes that does not fit
    // the current one; returns its data start.
    void* new_stack_block(std::int32_t n);
    // Releases the current stack block (taken for n bytes) and returns the
    // restored current data start; the address is not consulted.
    void* release_stack_block(void* address, std::int32_t n);

    // Fields the kit reads and writes itself.
    std::int32_t reference_count = 1;
    std::uint8_t* stack_top = nullptr;
    std::int32_t stack_bytes_left = 0;
    std::uint8_t* current_block = nullptr;
    std::uint8_t* current_data_start = reinterpret_cast<std::uint8_t*>(~std::uintptr_t{0});
    std::uint8_t* spare_block = nullptr;
    std::int32_t spare_block_size = 0;
};

// A stream of the kit: write answers the number of bytes taken.
class hkStreambuf : public hkReferencedObject
{
  public:
    virtual int write(const void* bytes, int count) = 0;
    virtual bool is_ok() const { return true; }
};

// Console streams of kinds 1 and 2 have a channel and take (and discard)
// what they are given; any other kind has none and takes nothing.
class hkCustomConsoleStreambuf : public hkStreambuf
{
  public:
    explicit hkCustomConsoleStreambuf(int kind) : channel_(kind == 1 || kind == 2 ? kind : 0) {}
    int write(const void* bytes, int count) override;
    bool has_channel() const { return channel_ != 0; }

  private:
    int channel_;
};

// A file stream of the kit: mode 1 read, 2 write, 3 append. A file that
// cannot be opened still gives a stream, which reports itself not usable.
class hkFileStreambuf : public hkStreambuf
{
  public:
    hkFileStreambuf(const std::string& path, int mode);
    ~hkFileStreambuf() override;
    int write(const void* bytes, int count) override;
    bool is_ok() const override { return file_ != nullptr; }

  private:
    std::FILE* file_ = nullptr;
};

class hkStreambufFactory : public hkReferencedObject
{
  public:
    virtual hkStreambuf* open_file_stream(const std::string& path, int mode) = 0;
    virtual hkStreambuf* open_console_stream(int kind) = 0;
};

class hkCustomStreambufFactory : public hkStreambufFactory
{
  public:
    hkStreambuf* open_file_stream(const std::string& path, int mode) override;
    hkStreambuf* open_console_stream(int kind) override;
};

// The kit's console: its two output streams (kinds 1 and 2) come from the
// stream factory current when it is made.
class hkDefaultConsole : public hkReferencedObject
{
  public:
    explicit hkDefaultConsole(hkStreambufFactory& factory);
    ~hkDefaultConsole() override;
    hkStreambuf* stream(int kind) const { return kind == 1 ? out_ : kind == 2 ? err_ : nullptr; }

  private:
    hkStreambuf* out_;
    hkStreambuf* err_;
};

class hkError : public hkReferencedObject
{
  public:
    virtual void report1(const char* prefix, std::uint32_t id, const char* text, const char* file,
                         int line) = 0;
    virtual void report2(const char* prefix, std::uint32_t id, const char* text, const char* file,
                         int line) = 0;
    virtual void report3(const char* prefix, std::uint32_t id, const char* text, const char* file,
                         int line) = 0;
};

// The kit's own handler, current only while the base system initialises.
class hkDefaultError : public hkError
{
  public:
    void report1(const char*, std::uint32_t, const char*, const char*, int) override {}
    void report2(const char*, std::uint32_t, const char*, const char*, int) override {}
    void report3(const char*, std::uint32_t, const char*, const char*, int) override {}
};

// Drops every message. The source sets (file, line) are kept for the kit,
// ordered by line and then file name; they change nothing of the outcome.
class hkCustomError : public hkError
{
  public:
    using Source = std::pair<int, std::string>; // line, file
    using SourceSet = std::set<Source>;

    void report1(const char*, std::uint32_t, const char*, const char*, int) override {}
    void report2(const char*, std::uint32_t, const char*, const char*, int) override {}
    void report3(const char*, std::uint32_t, const char*, const char*, int) override {}

    void add_source3(const char* file, int line) { sources3.emplace(line, file ? file : ""); }
    void add_source2(const char* file, int line) { sources2.emplace(line, file ? file : ""); }
    void add_source1(const char* file, int line) { sources1.emplace(line, file ? file : ""); }
    void remove_source3(const char* file, int line) { sources3.erase({line, file ? file : ""}); }
    void remove_source2(const char* file, int line) { sources2.erase({line, file ? file : ""}); }
    void remove_source1(const char* file, int line) { sources1.erase({line, file ? file : ""}); }

    SourceSet sources3, sources1, sources2;
};

// The kit's process-wide service slots.
struct KitBaseSystem
{
    hkDebugMemory* memory = nullptr;
    hkStreambufFactory* stream_factory = nullptr;
    hkDefaultConsole* console = nullptr;
    hkError* error = nullptr;
    bool initialised = false;
};

KitBaseSystem& kit_base_system();

// Installs the memory manager, a stream factory, the console and the kit's
// default error handler, then marks the base system initialised.
void init_havok();
// Installs a fresh stream factory and hkCustomError.
void init_havok_error_handling();
// The kit's base-system shutdown: nothing unless initialised; otherwise
// drops the error handler, console, stream factory and memory manager and
// clears the flag.
void shutdown_havok();

} // namespace tvx
