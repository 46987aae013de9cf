#include "scene/sound_source.h"

#include "scene/object_database.h"
#include "scene/persistent_fields.h"
#include "utility/archive.h"

namespace tvx {

void SoundSource3D::load(Archive& archive, ReferenceMap& references)
{
    Object3D::load(archive, references);
    std::uint8_t skipped[extra_bytes];
    archive.checked_read(skipped, extra_bytes);
}

void SoundSource3D::save(Archive& archive, ReferenceMap& references) const
{
    Object3D::save(archive, references);
    const std::uint8_t zeros[extra_bytes] = {};
    archive.checked_write(zeros, extra_bytes);
}

void AuthorTag::load(Archive& archive, ReferenceMap& references)
{
    read_name_and_fields(*this, archive, references);
}

void AuthorTag::save(Archive& archive, ReferenceMap& references) const
{
    write_name_and_fields(*this, archive, references);
}

void register_sound_source_types(ObjectFactoryRegistry& registry)
{
    registry.register_type(type_ids::author_tag, persistent_factory<AuthorTag>);
    registry.register_type(type_ids::sound_source3d, persistent_factory<SoundSource3D>);
}

} // namespace tvx
