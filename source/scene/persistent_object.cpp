/*
 * Supplies creation serials and the name that leads a persistent payload, which load and save must
 * treat alike.
 */
#include "scene/persistent_object.h"

#include "utility/archive.h"

#include <string>

namespace tvx {

std::uint64_t Clonable::next_creation_serial()
{
    // Objects are made on the main thread only.
    static std::uint64_t next = 1;
    // Yields 1, then 2; the plain increment has no locking.
    return next++;
}

void Clonable::collect_clone_dependencies(DependentSet&) {}

void Clonable::patch_clone_references(const CloneMapping&) {}

void PersistentObject::load(Archive& archive, ReferenceMap&)
{
    std::string text;
    archive.read_string(text);
    // Empty text gives the same default id as an unnamed construction.
    name = text.empty() ? script::idstring() : script::idstring(text);
}

void PersistentObject::save(Archive& archive, ReferenceMap&) const
{
    // An empty name still writes its terminator, keeping later fields aligned.
    archive.write_string(name.empty() ? std::string() : name.str());
}

} // namespace tvx
