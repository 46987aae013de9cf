#pragma once
// Materials: how one part of a model is drawn. Fourteen named texture slots,
// the render template asked for (or one chosen from the filled slots), a
// diffuse colour, user clip planes and the custom shader variables of the
// base. A MaterialGroup is the ordered list of a model's materials.
//
// Materials do not own their textures or variables. Only unique materials
// are copied when their users are cloned; the others are shared.

#include "render/render_settings.h"
#include "scene/custom_shader_parameter_source.h"

#include <array>
#include <cstdint>
#include <vector>

namespace tvx {

struct RenderTemplate;
class TextureWrapper;

namespace type_ids {
inline constexpr std::uint32_t material = 0x3c54609c;
inline constexpr std::uint32_t material_group = 0x29276b1d;
} // namespace type_ids

class Material : public script::ScriptBound<Material, CustomShaderParameterSource>
{
  public:
    static constexpr std::uint32_t script_class_id = type_ids::material;
    static constexpr const char* script_class_name = "Material";
    static constexpr std::uint32_t slot_count = 14;
    enum Slot : std::uint32_t
    {
        diffuse_texture = 0,
        diffuse_texture_2 = 1,
        self_illumination_texture = 2,
        opacity_texture = 3,
        bump_normal_texture = 4,
        distorsion_texture = 5,
        reflection_texture = 6,
        ambient_texture = 7,
        specular_texture = 8,
        glossiness_texture = 9,
        specular_level_texture = 10,
        filter_color_texture = 11,
        refraction_texture = 12,
        displacement_texture = 13,
    };

    // The slot of a slot name ("diffuse_texture" ...), or -1.
    static std::int32_t slot_of(script::idstring slot_name);

    explicit Material(Timer* timer = nullptr);
    Material(const Material& other);
    Material& operator=(const Material& other);
    ~Material() override;

    using ScriptBound::is_a;
    bool is_a(std::uint32_t id) const override
    {
        return id == type_ids::material || id == type_ids::custom_shader_parameter_source;
    }
    std::uint32_t type_id() const override { return type_ids::material; }
    // The members of the source first, then the material's own.
    static void register_members(script::MemberTable& table);

    // Script forms: the template name, and the diffuse colour as whole
    // numbers from 0 to 255.
    script::idstring script_render_template() const { return render_template; }
    // A slot name that is not in the table changes nothing; the void value
    // empties the slot.
    void script_set_texture(script::idstring slot_name, TextureWrapper* wrapper);
    // Empties every slot holding the texture in every live material: whoever
    // deletes a texture that materials may hold (a script wrapper's owner,
    // the texture database unloading a scope) calls it first.
    static void forget_texture(const Texture* texture);
    void script_set_render_template(script::idstring name) { render_template = name; }
    script::idstring script_name() const { return name; }
    void script_set_diffuse_color(const Vector3& rgb, float alpha);
    Vector3 script_diffuse_color() const;
    float script_diffuse_color_alpha() const;

    // The template that draws this material (see the choice in the source),
    // or null when the render-method database has not even "Gouraud" (or
    // there is no render system).
    const RenderTemplate* select_render_template() const;
    // Same template and, slot by slot where both are filled, the same
    // texture (or sub-textures of one atlas).
    bool equals(const Material& other) const;

    // Sets a slot by its name; an unknown name changes nothing.
    void set_texture(script::idstring slot_name, Texture* texture);

    void load(Archive& archive, ReferenceMap& references) override;
    void save(Archive& archive, ReferenceMap& references) const override;
    void collect_clone_dependencies(DependentSet& set) override;
    Clonable* clone() const override;
    void patch_clone_references(const CloneMapping& mapping) override;

    std::array<Texture*, slot_count> textures{};
    script::idstring render_template;
    bool unique = false;
    float diffuse_color[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    std::vector<float> clip_planes;

    // The parameter chain that hands a material's textures, colour, clip
    // planes and variables to a render method.
    class Shader : public ShaderParameterSource,
                   public RasterizerSP,
                   public TransformSP,
                   public LightSP,
                   public ExponentialFogSP
    {
      public:
        explicit Shader(Material* material = nullptr) : material(material) {}

        RasterizerSP* rasterizer() override { return this; }
        TransformSP* transform() override { return this; }
        LightSP* light() override { return this; }
        ExponentialFogSP* exponential_fog() override;
        Texture* texture(std::uint32_t slot) override;
        CustomSP* custom() override { return material; }

        std::uint32_t cull_mode() const override { return cull; }
        std::uint32_t fill_mode() const override { return fill; }
        std::uint32_t depth_mode() const override { return depth; }
        std::uint32_t source_blend() const override { return source; }
        std::uint32_t destination_blend() const override { return destination; }
        std::uint32_t blend_operation() const override { return operation; }
        const std::vector<float>& clip_planes() const override;

        const Matrix4& world_matrix() const override;
        const Matrix4& view_matrix() const override;
        const Matrix4& projection_matrix() const override;

        const float* diffuse_color() const override;
        // The ambient colour of the global render settings (0 without).
        std::uint32_t ambient_colour() const override;

        std::uint32_t cull = 1;
        std::uint32_t fill = 2;
        std::uint32_t depth = 2;
        std::uint32_t source = 1;
        std::uint32_t destination = 0;
        std::uint32_t operation = 0;
        Material* material = nullptr;
    };

  private:
    void copy_material_fields(const Material& other);
};

class MaterialGroup : public WithTypeId<type_ids::material_group, PersistentObject>
{
  public:
    explicit MaterialGroup(std::size_t count = 0) : materials(count, nullptr) {}

    // The group stores no name.
    void load(Archive& archive, ReferenceMap& references) override;
    void save(Archive& archive, ReferenceMap& references) const override;
    template <class Self, class Visit> static void fields(Self& self, Visit& visit)
    {
        visit(self.materials, "MaterialGroup materials");
    }

    std::vector<Material*> materials;
};

} // namespace tvx
