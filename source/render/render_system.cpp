/*
 * Makes the one process-wide render system and gives static access to it. The registration member
 * sets a file-level pointer, which the static lookups read, and its destructor clears it. The
 * constructor then registers the factories, loads the built-in render methods and prepares the
 * shared tables and line objects.
 */
#include "render/render_system.h"

#include "render/line_object.h"
#include "utility/error_with_c_stack.h"
#include "utility/noise_tables.h"
#include "utility/math/sqrt_table.h"

namespace tvx {

namespace {

RenderSystem* the_render_system = nullptr;

} // namespace

// Registers the factories of the loadable classes this library knows.
void register_render_factories(ObjectFactoryRegistry& registry);

RenderSystem::Registration::Registration(RenderSystem* system)
{
    // Throwing before the assignment leaves the existing system registered; this object's
    // destructor does not run then.
    if (the_render_system != nullptr)
        throw ErrorWithCStack("RenderSystem: a render system already exists");
    the_render_system = system;
}

RenderSystem::Registration::~Registration()
{
    // The registration is the first member, so it is destroyed last and the pointer stays set
    // while the others go.
    the_render_system = nullptr;
}

RenderSystem::RenderSystem() : registration_(this)
{
    register_render_factories(registry_);
    database_.load_text(built_in_render_system_document, "render_methods.h", true);
    init_sqrt_tables();
    init_perlin_noise();
    make_global_line_objects();
}

RenderSystem::~RenderSystem()
{
    // The global line objects outlive the system; its templates do not.
    for (std::uint32_t index = 0; index < 5; ++index)
        if (LineObject3D* lines = global_line_object(index))
            lines->forget_templates();
}

RenderSystem& RenderSystem::instance()
{
    if (the_render_system == nullptr)
        throw ErrorWithCStack("RenderSystem: there is no render system");
    return *the_render_system;
}

RenderSystem* RenderSystem::instance_or_null()
{
    return the_render_system;
}

const RenderTemplate* RenderSystem::template_named(const char* name)
{
    RenderSystem* system = instance_or_null();
    return system != nullptr ? system->find_template(script::idstring(name)) : nullptr;
}

} // namespace tvx
