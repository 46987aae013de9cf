#pragma once
// Bone palettes and CPU skinning.
//
// A palette (SkinBones or PhysiqueBones) holds, per bone, the scene-graph
// node that animates it and its bind matrix, and computes one skin matrix
// per bone from the nodes' world transforms (skin = bind x world x root
// inverse [x offset]). `update` recomputes the matrices of moved bones and
// increments `version` when any changed. Palette groups split the bones
// into the matrix palettes of a model's render atoms.
//
// BoneBlendingGP and BoneBlendingTSGP skin a geometry on the CPU: skinned
// positions, then normals (and tangent frames) from the skinned triangles,
// averaged over weld runs. They are versioned producers that follow their
// palette: `sync_version` (called by the model after the palette's update)
// bumps the producer's version whenever the palette's changed, so the device
// produces the skinned vertices again.
//
// Bone indices are checked when a palette or producer is loaded: a palette
// group naming a bone past the bone count is refused, and a blend index past
// the bone count skins with bone 0.

#include "scene/geometry.h"
#include "utility/math/matrix4.h"

#include <cstdint>
#include <vector>

namespace tvx {

class Object3D;

namespace type_ids {
inline constexpr std::uint32_t bones = 0x57892a08;
inline constexpr std::uint32_t skin_bones = 0x65cc1825;
inline constexpr std::uint32_t physique_bones = 0x72d27441;
inline constexpr std::uint32_t bone_blending_gp = 0x1bd84428;
inline constexpr std::uint32_t bone_blending_ts_gp = 0x261701f4;
} // namespace type_ids

// The affine product of the row-vector convention: rows 0 to 2 of a are
// directions, row 3 a point; the result's column 3 is (0, 0, 0, 1).
Matrix4 affine_product(const Matrix4& a, const Matrix4& b);

class Bones : public PersistentObject, public VersionedObject
{
  public:
    bool is_a(std::uint32_t id) const override { return id == type_ids::bones || PersistentObject::is_a(id); }

    virtual std::uint32_t bone_count() const = 0;
    virtual Matrix4* skin_matrix(std::uint32_t i) = 0;
    virtual const std::vector<Matrix4>& skin_matrices() const = 0;
    // Brings the skin matrices up to date with the bone nodes.
    virtual void update() {}

    // Rebuilds `palettes` from `palette_groups`; an index past the bone
    // count throws InvalidContentError (from after_load the object database
    // adds the stream's name).
    void build_palettes();
    // The matrix pointers of palette i; an empty list for i past the end.
    const std::vector<Matrix4*>& palette(std::uint32_t i) const;

    void after_load() override { build_palettes(); }

    std::vector<std::vector<std::uint32_t>> palette_groups;
    std::vector<std::vector<Matrix4*>> palettes;

  protected:
    void load_groups(Archive& archive);
    void save_groups(Archive& archive) const;
};

// The common part of the two palette classes.
class BonePalette : public Bones
{
  public:
    std::uint32_t bone_count() const override { return std::uint32_t(bone_objects.size()); }
    Matrix4* skin_matrix(std::uint32_t i) override { return &skin_matrices_[i]; }
    const std::vector<Matrix4>& skin_matrices() const override { return skin_matrices_; }

    void collect_clone_dependencies(DependentSet& set) override;
    void patch_clone_references(const CloneMapping& mapping) override;

    Object3D* root = nullptr;
    std::vector<Object3D*> bone_objects;
    std::vector<Matrix4> bind_matrices;
    std::vector<std::uint32_t> bone_versions;

    // For code that builds palettes: sets the bones and their bind matrices
    // and sizes the other lists.
    void set_bones(Object3D* root_node, std::vector<Object3D*> nodes, std::vector<Matrix4> binds);

  protected:
    void load_bones(Archive& archive, ReferenceMap& references);
    void save_bones(Archive& archive, ReferenceMap& references) const;
    // A copy for a clone: versions 0, palettes rebuilt when patched.
    void copy_for_clone(BonePalette& copy) const;

    std::vector<Matrix4> skin_matrices_;
};

class SkinBones : public BonePalette
{
  public:
    bool is_a(std::uint32_t id) const override { return id == type_ids::skin_bones || Bones::is_a(id); }
    std::uint32_t type_id() const override { return type_ids::skin_bones; }

    void load(Archive& archive, ReferenceMap& references) override;
    void save(Archive& archive, ReferenceMap& references) const override;
    // After the palette.
    template <class Self, class Visit> static void fields(Self& self, Visit& visit)
    {
        visit(self.offset_matrix);
    }
    // Palettes, then skin matrices with the root's inverse.
    void after_load() override;
    void update() override;
    Clonable* clone() const override;

    std::uint32_t root_version = 0;
    Matrix4 offset_matrix;

  private:
    void compute(std::uint32_t i, const Matrix4& root_inverse);
};

class PhysiqueBones : public BonePalette
{
  public:
    bool is_a(std::uint32_t id) const override { return id == type_ids::physique_bones || Bones::is_a(id); }
    std::uint32_t type_id() const override { return type_ids::physique_bones; }

    void load(Archive& archive, ReferenceMap& references) override;
    void save(Archive& archive, ReferenceMap& references) const override;
    void after_load() override;
    void update() override;
    Clonable* clone() const override;
};

class BoneBlendingGP : public WithTypeId<type_ids::bone_blending_gp, GeometryProducer>
{
  public:
    void load(Archive& archive, ReferenceMap& references) override;
    void save(Archive& archive, ReferenceMap& references) const override;
    template <class Self, class Visit> static void fields(Self& self, Visit& visit)
    {
        visit(self.geometry);
        visit(self.topology);
        visit(self.bones);
    }
    // Keeps the geometry's and topology's CPU copies (a use of each that is
    // never given back): they are skinned again whenever the bones move.
    void after_load() override;
    std::uint32_t usage() const override { return producer_usage::versioned_data; }
    void description(ChannelList& out, std::uint32_t& count) const override;
    void produce(std::uint8_t* destination, std::uint32_t first, std::uint32_t count) override;
    const Geometry* source_geometry() const override { return geometry; }
    const Topology* source_topology() const override { return topology; }

    void collect_clone_dependencies(DependentSet& set) override;
    Clonable* clone() const override { return new BoneBlendingGP(*this); }
    void patch_clone_references(const CloneMapping& mapping) override;

    // Increments `version` when the palette's version changed since the
    // last call, so the device skins again.
    void sync_version();

    Geometry* geometry = nullptr;
    Topology* topology = nullptr;
    Bones* bones = nullptr;
    // The palette's version at the last sync_version.
    std::uint32_t bones_version = 0;
    // The texture-coordinate set the tangent frames follow
    // (BoneBlendingTSGP only).
    std::uint8_t texcoord_set = 1;

    // Makes produce take its general per-channel path for every geometry,
    // also those the layout loop skins with the same results.
    void set_general_path_only(bool general) { general_path_only_ = general; }
    // True when produce takes the layout loop: no tangent frames, not held
    // to the general path, a palette of at least one bone, a topology, and a
    // geometry with data and exactly one position channel, of element type 3
    // (three floats).
    bool takes_layout_loop() const;

  protected:
    bool tangent_frames_ = false;
    bool holds_sources_ = false;
    bool general_path_only_ = false;
};

class BoneBlendingTSGP : public BoneBlendingGP
{
  public:
    BoneBlendingTSGP() { tangent_frames_ = true; }

    bool is_a(std::uint32_t id) const override
    {
        return id == type_ids::bone_blending_ts_gp || GeometryProducer::is_a(id);
    }
    std::uint32_t type_id() const override { return type_ids::bone_blending_ts_gp; }

    void load(Archive& archive, ReferenceMap& references) override;
    void save(Archive& archive, ReferenceMap& references) const override;
    // After the fields of BoneBlendingGP.
    template <class Self, class Visit> static void fields(Self& self, Visit& visit)
    {
        visit(self.texcoord_set);
    }
    Clonable* clone() const override { return new BoneBlendingTSGP(*this); }
};

} // namespace tvx
