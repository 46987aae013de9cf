#pragma once
// The model locker: a scene's named locks, each of which hides a set of
// static models and draws them through a few merged models, one draw per set
// of materials that draw alike.
//
// Building a lock groups the models by lightmap texture (an atlas
// sub-texture counts as its atlas) and fills batches of at most 65535
// vertices first fit, so that every merged index fits 16 bits. A merged
// model keeps a way back to its sources' vertices (one geometry accessor per
// distinct source producer) and writes the merged vertices, moved into its
// own space, when the device asks for them; it keeps that output, so the
// device can ask again after the accessors were given back. The sources stay
// the scene's: a source the scene deletes while its lock lives is not shown
// again by the unlock, and when the merged vertices are first written after
// it went, its vertices are written as zeros, so its triangles draw
// nothing. Skinned models,
// models whose atoms use more than one geometry or index producer, models
// too large for one batch, and every model of a batch the device gives no
// vertex data for, are left out and keep drawing by themselves.
//
// A lock is new (drawn, no device buffers made by it), enabled (drawn,
// buffers made) or disabled (not drawn, buffers released). Each merged model
// is drawn only while its bounding sphere reaches the lock's view-depth range;
// in a stelvane view port a lock whose range has a near limit draws at every
// depth without the depth test, and one without draws nothing. A depth-only
// lock draws with the "depth_only" template. Main thread only.

#include "lightmaps/model_reference.h"
#include "render/model.h"
#include "scene/custom_shader_parameter_source.h"
#include "scene/geometry.h"
#include "scene/persistent_object.h"
#include "world/scene/scene_services.h"

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace tvx {

class GeometryAccessor;
class RenderDevice;
class Texture;

namespace culling_manager {
class CullingManager;
class Group;
} // namespace culling_manager

namespace lightmaps {

class LockerGeometry;
class MergedModel;

class LightmapModelLocker : public ModelLocker
{
  public:
    struct Lock;

    explicit LightmapModelLocker(culling_manager::CullingManager& culling);
    ~LightmapModelLocker() override;
    LightmapModelLocker(const LightmapModelLocker&) = delete;
    LightmapModelLocker& operator=(const LightmapModelLocker&) = delete;

    // A name in use is unlocked first (its models shown again): the name
    // then names the new lock. Null models are skipped.
    void create_lock(script::idstring name, std::vector<Model*> models, bool depth_only, float near,
                     float far) override;
    void remove_lock(script::idstring name) override;
    void set_enabled(script::idstring name, bool enabled) override;
    void delete_all() override;

    // The lock of a name, or null.
    Lock* find(script::idstring name) const;
    std::size_t lock_count() const { return locks_.size(); }

  private:
    culling_manager::CullingManager* culling_;
    std::map<script::idstring, std::unique_ptr<Lock>> locks_;
};

// Installs the factory that gives every scene built from now on a
// LightmapModelLocker.
void install_model_locker();

struct LightmapModelLocker::Lock
{
    enum class State
    {
        fresh,
        enabled,
        disabled
    };

    Lock() = default;
    // Deletes the culling group, then the merged models.
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    // Switches the group and the device buffers; the same value does
    // nothing.
    void set_enabled(bool enabled);
    void show_sources();
    State state() const;

    std::vector<std::unique_ptr<MergedModel>> merged_models;
    bool depth_only = false;
    float near = 0.0f;
    float far = 0.0f;
    bool has_range = false;
    bool enabled = false;
    bool ever_enabled = false;
    std::unique_ptr<culling_manager::Group> group;
};

// Custom variables of a merged model: its lightmap texture, scale (1, 1)
// and offset 0 (the merge writes final lightmap coordinates).
class MergedLightmapSP : public CustomSP
{
  public:
    const Vector3& vector3_value(script::idstring name) const override;
    Texture* texture_value(script::idstring name) const override;
    std::uint32_t variable_kind(script::idstring name) const override;

    Texture* texture = nullptr;
};

class MergedModel : public Model
{
  public:
    MergedModel(LightmapModelLocker::Lock* lock, script::idstring name, std::vector<Model*> sources);
    ~MergedModel() override;
    MergedModel(const MergedModel&) = delete;
    MergedModel& operator=(const MergedModel&) = delete;

    // Fills the model from its sources through the device's accessors and
    // hides the sources. False, with nothing changed and the sources still
    // visible, when the device gives no vertex data for one of them.
    bool merge(RenderDevice& device, Texture* lightmap);
    // Places the model at the centre of its sources' world box.
    void update_bounds();
    void show_sources();
    void render(RenderDevice& device) override;

    std::unique_ptr<LockerGeometry> geometry;
    std::unique_ptr<TopologyIP> indices;
    std::unique_ptr<Topology> topology;
    MergedLightmapSP lightmap_parameters;
    // Read null once the scene has deleted them.
    std::vector<ModelReference> sources;
    LightmapModelLocker::Lock* lock = nullptr;
};

// The merged geometry producer: see the file comment.
class LockerGeometry : public GeometryProducer
{
  public:
    struct Source
    {
        GeometryAccessor* accessor = nullptr;
        ModelReference model;
    };

    LockerGeometry() = default;
    ~LockerGeometry() override;
    LockerGeometry(const LockerGeometry&) = delete;
    LockerGeometry& operator=(const LockerGeometry&) = delete;

    // Keeps the rigid inverse of the world matrix (rotation and translation
    // only).
    void set_transform(const Matrix4& world);
    void description(ChannelList& out_channels, std::uint32_t& out_count) const override;
    void produce(std::uint8_t* destination, std::uint32_t first, std::uint32_t count) override;
    void release_source() override;
    // Gives back every accessor reference.
    void drop_accessors();

    std::uint32_t vertex_count = 0;
    ChannelList channels;
    std::map<GeometryProducer*, GeometryAccessor*> accessors;
    std::vector<Source> sources;
    Matrix4 inverse;
    // The vertices of the first produce, for every later one.
    std::vector<std::uint8_t> produced;
};

} // namespace lightmaps
} // namespace tvx
