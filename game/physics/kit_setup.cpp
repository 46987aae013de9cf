/*
 * Fills and empties the process-wide service slots the physics kit works through, and implements
 * the objects that sit in them. One helper swaps a slot and then drops the old object's reference,
 * so init_havok can run again over filled slots. The console draws its streams from the factory
 * already in its slot, so the factory must go in first. The memory manager passes requests to the
 * engine's physics allocator and chains temporary stack blocks through a header at the start of
 * each block.
 */
#include "physics/kit_setup.h"

#include "platform/physics/physics_memory.h"

#include <cstring>

namespace tvx {

void hkReferencedObject::remove_reference()
{
    if (--reference_count_ <= 0)
        delete this;
}

hkDebugMemory::~hkDebugMemory()
{
    plat::physics::physics_free(spare_block);
}

void hkDebugMemory::remove_reference()
{
    if (--reference_count <= 0)
        delete this;
}

void* hkDebugMemory::allocate(std::int32_t size, int memory_class)
{
    return allocate_aligned(16, size, memory_class);
}

void hkDebugMemory::free(void* address)
{
    plat::physics::physics_free(address);
}

void* hkDebugMemory::allocate_aligned(std::int32_t alignment, std::int32_t size, int)
{
    // A negative size asks for 0 bytes and an alignment below 4 is raised to 4.
    return plat::physics::physics_allocate(static_cast<std::size_t>(size < 0 ? 0 : size),
                                           static_cast<std::size_t>(alignment < 4 ? 4 : alignment));
}

void hkDebugMemory::free_aligned(void* address)
{
    plat::physics::physics_free(address);
}

void* hkDebugMemory::allocate_chunk(std::int32_t size, int memory_class)
{
    return allocate_aligned(16, size, memory_class);
}

void hkDebugMemory::free_chunk(void* address, std::int32_t, int)
{
    plat::physics::physics_free(address);
}

namespace {

struct KitStackHeaderWords
{
    std::uint8_t* stack_top;
    std::intptr_t stack_bytes_left;
    std::uint8_t* current_block;
    std::uint8_t* current_data_start;
};
static_assert(sizeof(KitStackHeaderWords) == hkDebugMemory::kStackHeader);

constexpr int kKitStackMemoryClass = 17;

} // namespace

void* hkDebugMemory::new_stack_block(std::int32_t n)
{
    // With 8-byte pointers, n = 1000 gives b = 32768, a request for 32800 bytes and 31768 bytes
    // left; release_stack_block adds 31768 + 1000 + 32 to get 32800 back.
    const std::int32_t b = n > kMinimumStackBlock ? n : kMinimumStackBlock;
    std::uint8_t* block = nullptr;
    if (spare_block && spare_block_size >= b + kStackHeader) {
        block = spare_block;
        spare_block = nullptr;
    } else {
        block = static_cast<std::uint8_t*>(allocate_chunk(b + kStackHeader, kKitStackMemoryClass));
    }
    // Saves the stack state as it stood before this block, so it must run before the fields below
    // change. release_stack_block follows this link back.
    const KitStackHeaderWords header{stack_top, stack_bytes_left, current_block, current_data_start};
    std::memcpy(block, &header, sizeof header);
    stack_bytes_left = b - n;
    current_block = block;
    current_data_start = block + kStackHeader;
    stack_top = current_data_start + n;
    return current_data_start;
}

void* hkDebugMemory::release_stack_block(void*, std::int32_t n)
{
    if (spare_block)
        free_chunk(spare_block, spare_block_size, kKitStackMemoryClass);
    // Blocks come off in the reverse of the order they were taken. n must be the size given to
    // new_stack_block, and stack_bytes_left must be back at its value from then, or the spare's
    // recorded size is wrong.
    std::uint8_t* block = current_block;
    spare_block = block;
    spare_block_size = stack_bytes_left + n + kStackHeader;
    KitStackHeaderWords header;
    std::memcpy(&header, block, sizeof header);
    stack_top = header.stack_top;
    stack_bytes_left = static_cast<std::int32_t>(header.stack_bytes_left);
    current_block = header.current_block;
    current_data_start = header.current_data_start;
    return current_data_start;
}

int hkCustomConsoleStreambuf::write(const void*, int count)
{
    if (!has_channel() || count <= 0)
        return 0;
    return count;
}

hkFileStreambuf::hkFileStreambuf(const std::string& path, int mode)
{
    const char* how = mode == 1 ? "rb" : mode == 2 ? "wb" : mode == 3 ? "ab" : nullptr;
    if (how)
        file_ = std::fopen(path.c_str(), how);
}

hkFileStreambuf::~hkFileStreambuf()
{
    if (file_)
        std::fclose(file_);
}

int hkFileStreambuf::write(const void* bytes, int count)
{
    if (!file_ || count <= 0)
        return 0;
    return static_cast<int>(std::fwrite(bytes, 1, static_cast<std::size_t>(count), file_));
}

hkStreambuf* hkCustomStreambufFactory::open_file_stream(const std::string& path, int mode)
{
    return new hkFileStreambuf(path, mode);
}

hkStreambuf* hkCustomStreambufFactory::open_console_stream(int kind)
{
    return new hkCustomConsoleStreambuf(kind);
}

// The console takes over the reference each stream is created with, so it adds none here and drops
// one for each in its destructor.
hkDefaultConsole::hkDefaultConsole(hkStreambufFactory& factory)
    : out_(factory.open_console_stream(1)), err_(factory.open_console_stream(2))
{}

hkDefaultConsole::~hkDefaultConsole()
{
    out_->remove_reference();
    err_->remove_reference();
}

KitBaseSystem& kit_base_system()
{
    static KitBaseSystem system;
    return system;
}

namespace {

// Installing into a slot drops the reference of what held it.
template <class T, class U> void kit_setup_install(T*& slot, U* object)
{
    T* old = slot;
    // The slot changes before the old object is released, so a destructor that looks at the slot
    // does not find the object being destroyed.
    slot = object;
    if (old)
        old->remove_reference();
}

} // namespace

void init_havok()
{
    plat::physics::install_memory_hooks();
    KitBaseSystem& kit = kit_base_system();
    kit_setup_install(kit.memory, new hkDebugMemory());
    kit_setup_install(kit.stream_factory, new hkCustomStreambufFactory());
    kit_setup_install(kit.console, new hkDefaultConsole(*kit.stream_factory));
    kit_setup_install(kit.error, new hkDefaultError());
    kit.initialised = true;
}

void init_havok_error_handling()
{
    KitBaseSystem& kit = kit_base_system();
    // The console keeps the streams it already has; they hold no pointer to the factory that made
    // them.
    kit_setup_install(kit.stream_factory, new hkCustomStreambufFactory());
    kit_setup_install(kit.error, new hkCustomError());
}

void shutdown_havok()
{
    KitBaseSystem& kit = kit_base_system();
    if (!kit.initialised)
        return;
    kit_setup_install(kit.error, static_cast<hkError*>(nullptr));
    kit_setup_install(kit.console, static_cast<hkDefaultConsole*>(nullptr));
    kit_setup_install(kit.stream_factory, static_cast<hkStreambufFactory*>(nullptr));
    kit_setup_install(kit.memory, static_cast<hkDebugMemory*>(nullptr));
    kit.initialised = false;
}

} // namespace tvx
