#pragma once
// Models: the scene-graph node that draws a mesh as a list of render atoms,
// one per part. All parts share one geometry producer and one index
// producer; each atom names its range of vertices and indices, its material
// (from the model's material group) and a parameter set that hands the
// material, the model's world matrix, lights, ambient cube and bone matrices
// to the render method.
//
// After a model file is read, `setup_render_atoms` merges the atoms whose
// materials draw alike into one draw each (rewriting the shared index list)
// and records the texture-atlas transforms of every part in the geometry
// producer; it must run before the index producer is first drawn. Every
// frame `render` tests the bounding sphere against the camera, updates the
// bones (which makes the skinning producers produce again) and submits the
// atoms; they must stay unchanged until the frame has been drawn.
//
// A material index outside the group leaves the atom without material (and
// so without template: it is not drawn); an atom whose index range lies
// outside the index list draws nothing.

#include "render/custom_sp_combiner.h"
#include "render/material.h"
#include "render/renderable.h"
#include "scene/object3d.h"
#include "scene/render_atom.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace tvx {

class Bones;
class LightSet;
class Light;
class RenderDevice;
struct LightSelection;
class UVScaleOffsetBase;

namespace type_ids {
inline constexpr std::uint32_t model = 0x62212d88;
} // namespace type_ids

class Model : public RenderableObject3D, public Renderable, public script::StaticMemberSet<Model>
{
  public:
    static constexpr float compute_sort_depth = 3.4028235e38f;
    static constexpr std::uint32_t cast_shadows_flag = 1;
    static constexpr std::uint32_t has_opacity_flag = 8;

    // The parameter set of one atom.
    class ShaderParameters : public Material::Shader, public MatrixBlendingSP, public BoundingVolumeSP
    {
      public:
        explicit ShaderParameters(Model* model) : model(model) {}
        // Copies every field; the combiner is copied as a new combiner with
        // the same members, so each set owns its own.
        ShaderParameters(const ShaderParameters& other);
        ShaderParameters& operator=(const ShaderParameters&) = delete;
        ~ShaderParameters() override = default;

        // Facets.
        script::idstring shading_mode() const override;
        const Matrix4& world_matrix() const override;
        const Matrix4& view_matrix() const override;
        const Matrix4& projection_matrix() const override;
        MatrixBlendingSP* matrix_blending() override { return this; }
        CustomSP* custom() override;
        BoundingVolumeSP* bounding_volume() override { return this; }
        const BoundingVolume* bounding_volume() const override;

        // The light facet's queries.
        // The lights of the model's light set (empty without one).
        const std::vector<Light*>& lights() const override;
        // Entry `index` of the second (or first) list of the model's light
        // selection; null without selection or past the list's count.
        Light* selected_light(std::uint32_t index, bool second) const override;
        // The blended cube of the light selection, or 24 ones without one.
        const float (&ambient_cube() const)[6][4];
        // The matrix palette of this atom's bone group (empty without
        // bones).
        const std::vector<Matrix4*>& palette() const;
        // The light and matrix-blending facets' answers.
        const float* ambient_cube_sides() const override { return &ambient_cube()[0][0]; }
        const std::vector<Matrix4*>& bone_matrices() const override { return palette(); }

        Model* model = nullptr;
        std::uint32_t atom_index = 0;
        std::unique_ptr<CustomSPCombiner> combiner;
        script::idstring template_override;
    };

    Model();
    // The node and the atoms as copies; fresh parameter sets (no material
    // until finish_clone or the copier wires them).
    Model(const Model& other);
    Model& operator=(const Model&) = delete;
    ~Model() override;

    bool is_a(std::uint32_t id) const override
    {
        return id == type_ids::model || RenderableObject3D::is_a(id);
    }
    std::uint32_t type_id() const override { return type_ids::model; }
    bool is_a(std::uint32_t id) override { return static_cast<const Model*>(this)->is_a(id); }
    script::ScriptInterface* cast(std::uint32_t id) override;
    script::MemberTable* member_set() override { return script::StaticMemberSet<Model>::member_table(); }
    // The renderable node's members, then the model's.
    static void register_members(script::MemberTable& table);

    // Payload: the node's, then u32 primitive kind, the shared geometry and
    // index producer references, u32 atom count and 24-byte atom records,
    // the material group, light set, flags, bounding volume and bones.
    void load(Archive& archive, ReferenceMap& references) override;
    // The stored fields after the atom records.
    template <class Self, class Visit> static void fields(Self& self, Visit& visit)
    {
        visit(self.material_group);
        visit(self.light_set);
        visit(self.flags);
        visit(self.volume.min);
        visit(self.volume.max);
        visit(self.volume.radius);
        visit(self.volume.flags);
        visit(self.bones);
    }
    // Throws ErrorWithCStack for a model without atoms.
    void save(Archive& archive, ReferenceMap& references) const override;
    void after_load() override;
    void collect_clone_dependencies(DependentSet& set) override;
    Clonable* clone() const override { return new Model(*this); }
    void patch_clone_references(const CloneMapping& mapping) override;
    void finish_clone() override;
    const BoundingVolume& bounding_volume() const override { return volume; }

    // Merges atoms of equivalent materials (unless keep_separate) and
    // records the atlas transforms of every part; see the file comment.
    // Models whose producer does not take atlas transforms are left alone.
    void setup_render_atoms(bool keep_separate);
    void render(RenderDevice& device) override;
    // Submits full_atoms drawn with the given template.
    void render_with(RenderDevice& device, const RenderTemplate* render_template);
    // Shown, and neither outside the view volume of the record's camera nor
    // hidden by its occluder set (both skipped while the record is null).
    bool is_visible_now(const RenderSettings* settings) const;
    void resolve_render_templates();
    void restore_atom_parameters();
    // Replaces the atoms and their materials by copies of the lists (one
    // material per atom), with a fresh parameter set per atom wired as
    // after_load wires them; clears `flags` and rebuilds the full atoms.
    void set_atoms_and_materials(const std::vector<RenderAtom>& new_atoms,
                                 const std::vector<Material*>& materials);
    // The first atom whose material has the name, or null.
    RenderAtom* find_atom(script::idstring material_name);
    std::uint32_t first_atom_vertex_count() const;
    std::uint32_t first_atom_triangle_count() const;
    void compute_bounding_volume(BoundingVolume& out) const;
    void build_full_atoms();
    // "node:material" (or the node name alone), interned.
    script::idstring atom_name(const Material* material) const;

    // Per-material changes (a name of 0 means every atom).
    void set_render_template(script::idstring template_name, script::idstring material_name = {});
    script::idstring atom_render_template(script::idstring material_name, bool own_only) const;
    void add_custom_sp(CustomSP* source, script::idstring material_name = {});
    void remove_custom_sp(CustomSP* source, script::idstring material_name = {});

    // Script members.
    bool has_bones() const { return bones != nullptr; }
    bool has_opacity() const { return (flags & has_opacity_flag) != 0; }
    bool cast_shadows() const { return (flags & cast_shadows_flag) != 0; }
    script::ScriptValue script_materials();
    script::ScriptValue script_ambient_cube();

    LightSelection* light_selection() const { return reinterpret_cast<LightSelection*>(render_word); }

    float sort_depth = compute_sort_depth;
    std::vector<RenderAtom> atoms;
    std::vector<RenderAtom> full_atoms;
    std::vector<std::uint32_t> material_indices;
    MaterialGroup* material_group = nullptr;
    std::vector<Material*> atom_materials;
    LightSet* light_set = nullptr;
    bool force_visible = false;
    std::vector<std::unique_ptr<ShaderParameters>> parameters;
    Bones* bones = nullptr;
    std::uint32_t flags = 0;
    BoundingVolume volume;
    std::uint32_t template_revision = 0;

  protected:
    // Updates the bones and makes the skinning producers follow them.
    void update_bones();
    // The sort depth, else the depth in front of the record's camera (0
    // without one).
    float depth_for_submission(const RenderSettings* settings) const;

  private:
    // Points the atoms at their parameter sets and materials and names them.
    void wire_atoms();
    bool matches(const ShaderParameters& set, script::idstring material_name) const;
    void record_uv_range(UVScaleOffsetBase& producer, const Material* material, std::uint32_t first,
                         std::uint32_t primitive_count) const;
};

// Registers the model's factory.
void register_model_types(ObjectFactoryRegistry& registry);

} // namespace tvx
