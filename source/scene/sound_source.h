#pragma once
// Two small persistent classes of model files: SoundSource3D marks where a
// 3D sound sits in a model (a plain node apart from its class and 72 stored
// bytes that are skipped), and AuthorTag carries two texts and a number.

#include "scene/object3d.h"

#include <string>

namespace tvx {

namespace type_ids {
inline constexpr std::uint32_t sound_source3d = 0x02f35520;
inline constexpr std::uint32_t author_tag = 0x7623c465;
} // namespace type_ids

class SoundSource3D : public WithTypeId<type_ids::sound_source3d, Object3D>
{
  public:
    // Bytes stored after the node payload: a u32, then 32 and 36 bytes.
    static constexpr std::uint32_t extra_bytes = 72;

    script::ScriptInterface* cast(std::uint32_t id) override
    {
        return id == type_ids::sound_source3d ? this : Object3D::cast(id);
    }
    std::string type_name() override { return "<SoundSource3D>"; }
    Clonable* clone() const override { return new SoundSource3D(*this); }
    void load(Archive& archive, ReferenceMap& references) override;
    void save(Archive& archive, ReferenceMap& references) const override;
};

class AuthorTag : public WithTypeId<type_ids::author_tag, PersistentObject>
{
  public:
    void load(Archive& archive, ReferenceMap& references) override;
    void save(Archive& archive, ReferenceMap& references) const override;
    template <class Self, class Visit> static void fields(Self& self, Visit& visit)
    {
        visit(self.first_text);
        visit(self.second_text);
        visit(self.value);
    }

    std::string first_text;
    std::string second_text;
    std::uint32_t value = 0;
};

// Registers the factories of the sound source and the author tag.
void register_sound_source_types(ObjectFactoryRegistry& registry);

} // namespace tvx
