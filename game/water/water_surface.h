#pragma once
// Water surfaces: animated bodies of water made of existing water meshes
// (models) of a scene. A surface owns named states, one of which is current;
// the current state's wave numbers drive the water shaders (as custom shader
// variables of the meshes) and, through the same numbers, the water height
// that physics asks for.
//
// Waves: at a point over a mesh the state's angle map (alpha is the water
// mask, red/green/blue the wave phase per component) and flow map (fading
// each component in and out against the fade and fade slope) are sampled at
// the mesh's texture coordinates there; the height is the sum of three sine
// waves (red pairs with x, green with y, blue with z) plus the level change,
// above the mesh's world z. Points are matched to meshes in x and y only,
// box edges included.
//
// A state without an angle or flow map marks no water; a state without one
// of its wave controllers reads that value as zero.
#include "render/image/pixel_format.h"
#include "render_setup/image_manager.h"
#include "scene/animatable.h"
#include "scene/animation_time.h"
#include "scene/custom_shader_parameter_source.h"
#include "scene/producers.h"
#include "script/script_bound.h"
#include "script/script_vector3.h"
#include "script/strings/id_string.h"
#include "utility/math/matrix4.h"
#include "utility/math/vector2.h"
#include "utility/math/vector3.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tvx {

class GeometryAccessor;
class Model;
class Object3D;
class Timer;
class XMLNode;

namespace type_ids {
inline constexpr std::uint32_t water_surface = 0x370817b0;
} // namespace type_ids

// Bad water definitions: the message names the file, line and element.
class WaterSurfaceError : public std::runtime_error
{
  public:
    using std::runtime_error::runtime_error;
};

// The colour of an image at a texture coordinate: coordinates wrap in both
// directions; one-byte formats (0, 1, 12) give the grey in all four bytes,
// format 9 gives 0xFF and its three bytes, format 11 its little-endian word;
// every other format, and an empty or short image, gives 0.
std::uint32_t sample_water_image(const ImageManager::Image* image, float u, float v);

// Extra vertex channels of a water mesh computed on the CPU from the current
// state's maps: sampled colours and flow directions.
class TextureSampleGP : public GeometryProducer
{
  public:
    // Reads the model's first render atom (its first producer and its index
    // list); a model without atoms gives a producer of no vertices.
    explicit TextureSampleGP(Model& model);
    ~TextureSampleGP() override;
    TextureSampleGP(const TextureSampleGP&) = delete;
    TextureSampleGP& operator=(const TextureSampleGP&) = delete;

    std::uint32_t usage() const override { return 2; }
    void description(ChannelList& channels, std::uint32_t& vertex_count) const override;
    // The channels of a vertex lie together, in channel-list order.
    void produce(std::uint8_t* destination, std::uint32_t first, std::uint32_t count) override;

    void clear_channels();
    // A colour channel (type 5) of the image sampled at texture set n.
    void add_colour_channel(std::uint32_t channel, std::uint32_t set, const ImageManager::Image* image);
    // Two direction channels (type 3, channel and channel + 1): per vertex
    // the downhill directions of the map's components read as height fields
    // scaled by `scale` (red only, unless the map has three bytes a pixel).
    void add_flow_channels(std::uint32_t channel, float scale, std::uint32_t set,
                           const ImageManager::Image* image);
    // Per vertex the averaged (unnormalised) triangle normals of the surface
    // lifted by the map's component k (0 red, 1 green, 2 blue) times scale,
    // then normalised; (0, 0, 0) for vertices no triangle uses.
    std::vector<Vector3> height_field_normals(float scale, std::uint32_t set,
                                              const ImageManager::Image* image, int component) const;

    bool has_texcoords(std::uint32_t set) const;
    std::uint32_t vertex_count() const { return vertex_count_; }
    Vector3 position(std::uint32_t vertex) const;
    Vector2 texcoord(std::uint32_t set, std::uint32_t vertex) const;
    const ChannelList& channel_list() const { return channels_; }

  private:
    GeometryAccessor* accessor_ = nullptr;
    std::uint32_t vertex_count_ = 0;
    ChannelList channels_;
    std::vector<std::vector<std::uint8_t>> arrays_;
};

// Scripts see "<WaterSurface>": the properties "state" and "time" (of the
// current state) and the methods play(speed), pause, stop, is_playing,
// reset, set_physics_enabled(bool), in_water(Vector3) and height(Vector3).
// "height" answers 0 where there is no water: ask "in_water" first.
class WaterSurface : public Animatable, public script::ScriptBound<WaterSurface>
{
  public:
    static constexpr std::uint32_t script_class_id = type_ids::water_surface;
    static constexpr const char* script_class_name = "WaterSurface";
    static constexpr const char* script_signature_name = "WaterSurface";
    static void register_members(script::MemberTable& table);

    class State;
    class SurfaceModel;

    // How create finds scene objects by name.
    class Object3DLookupBase
    {
      public:
        virtual ~Object3DLookupBase() = default;
        virtual Object3D* find(script::idstring name) const = 0;
    };
    template <class T> class Object3DLookup : public Object3DLookupBase
    {
      public:
        using Member = Object3D* (T::*)(script::idstring) const;
        Object3DLookup(const T& owner, Member member) : owner_(owner), member_(member) {}
        Object3D* find(script::idstring name) const override { return (owner_.*member_)(name); }

      private:
        const T& owner_;
        Member member_;
    };

    // The folders are searched for the states' map images (null: names as
    // given); the states' clocks follow `clock` (null: the game timer).
    explicit WaterSurface(const std::vector<std::string>* texture_folders = nullptr,
                          const Timer* clock = nullptr);
    ~WaterSurface() override;
    WaterSurface(const WaterSurface&) = delete;
    WaterSurface& operator=(const WaterSurface&) = delete;

    using ScriptBound::is_a;
    bool is_a(std::uint32_t id) const override
    {
        return id == type_ids::water_surface || Animatable::is_a(id);
    }
    std::uint32_t type_id() const override { return type_ids::water_surface; }

    // Reads a water_surface element. False (nothing read) without
    // default_state. Every `model` child with a name and a material is kept
    // in model_entries, whether or not the lookup finds its object. Throws WaterSurfaceError for bad values or missing map
    // images (naming `file` and the element's line) and ErrorWithCStack
    // "[WaterSurface] Failed setting new water state!" when no state can be
    // made current.
    bool create(const XMLNode& element, const Object3DLookupBase& lookup,
                const std::string& file = "water surface");

    // A copy of the surface over another scene's objects: the lookup finds,
    // by the names of model_entries, the meshes the copy's surface models
    // wrap (names it cannot resolve, or objects that are no models, are left
    // out). The copy has states of its own (their clocks, level-change marks
    // and physics modes copied, their wave controllers and map images
    // shared), the same current state, depths, default state and physics
    // switch; its lowest level is that of its own meshes, and the current
    // state is put on them.
    using Animatable::clone;
    std::unique_ptr<WaterSurface> clone(const Object3DLookupBase& lookup) const;

    // An unknown name keeps the current state but takes its variables off
    // the meshes; with no state current afterwards it throws ErrorWithCStack.
    void set_state(script::idstring name);
    script::idstring state() const { return current_state_name; }
    void reset_state();
    void update_lowest_level();

    // The water height above a world point; false (outputs untouched) where
    // there is no water.
    bool height_at(const Vector3& point, float& height, float* wave_rate = nullptr);
    // Water here has no flow: (0, 0, 0) and false.
    bool flow_at(const Vector3& point, Vector3& flow) const;
    bool in_water(const Vector3& point);
    SurfaceModel* find_surface_model(const Vector3& point, Vector3& local);
    void set_physics_enabled(bool enabled) { physics_enabled = enabled; }
    // The script's "height": 0 where there is no water.
    float height(const Vector3& point);
    // Whether physics uses the surface: enabled and the state's mode not
    // disabled.
    bool physics_active() const;

    void update() override;

    std::map<script::idstring, State*> states;
    State* current_state = nullptr;
    script::idstring current_state_name;
    std::shared_ptr<ImageManager> image_manager;
    std::vector<SurfaceModel*> surface_models;
    float water_depth = 100.0f;
    float lowest_level = 3.4028235e38f;
    Vector3 bounds_max{-1.0f, -1.0f, -1.0f};
    Vector3 bounds_min{1.0f, 1.0f, 1.0f};
    // The `model` children as read: the mesh's object name and material.
    struct ModelEntry
    {
        script::idstring name;
        std::string material;
    };
    std::vector<ModelEntry> model_entries;
    float configured_water_depth = 100.0f;
    script::idstring default_state;
    bool physics_enabled = true;
    const std::vector<std::string>* texture_folders = nullptr;
    const Timer* clock = nullptr;

  private:
    friend class State;
    SurfaceModel* cached_surface_model_ = nullptr;
    // Everything the surface made; deleted with it.
    std::vector<std::unique_ptr<State>> owned_states_;
    std::vector<std::unique_ptr<SurfaceModel>> owned_models_;
};

class WaterSurface::State : public CustomSP
{
  public:
    enum class PhysicsMode : std::int32_t
    {
        disabled = 0,
        static_water = 1,
        calm = 2,
        aroused = 3,
    };
    struct Map
    {
        const ImageManager::Image* image = nullptr;
        std::uint32_t uv_channel = 0;
    };

    // Stopped at play time 0, speed 1, on the owner's clock.
    explicit State(WaterSurface& owner);
    // A copy of another surface's state for `owner`: every value, the play
    // time among them; the controllers are shared.
    State(WaterSurface& owner, const State& other);
    ~State() override;

    // Reads a state element's children; key times are multiplied by
    // key_time_scale. `where` prefixes the errors (non-finite wave values,
    // missing or unreadable map images).
    bool read(const XMLNode& element, float key_time_scale, const std::string& where);
    void update();

    void play(float speed);
    void pause();
    void stop();
    void reset();
    void set_time(float time);
    float time() const { return play_time.current_time(); }
    bool is_playing() const { return !play_time.paused; }

    float float_value(script::idstring name) const override;
    const Vector3& vector3_value(script::idstring name) const override;
    std::uint32_t variable_kind(script::idstring name) const override;

    WaterSurface& owner;
    float level_change_height = 0.0f;
    float level_change_time = 0.0f;
    bool level_change_applied = false;
    Map angle_map;
    Map flow_map;
    AnimationTime play_time;
    PhysicsMode physics_mode = PhysicsMode::calm;
    Vector3 fade, fade_slope, wave_amplitudes, wave_speeds, wave_frequencies;
    float level_offset = 0.0f;
    float time_value = 0.0f;

    enum Wave
    {
        wave_fade,
        wave_fade_slope,
        wave_amplitudes_index,
        wave_speeds_index,
        wave_frequencies_index,
        wave_count
    };
    std::array<std::shared_ptr<Vector3Controller>, wave_count> controllers;

  private:
    void fold_in();
    bool read_map(const XMLNode& child, Map& map, const std::string& where);
};

class WaterSurface::SurfaceModel
{
  public:
    // Maps the mesh's x and y onto each texture set it has and hangs the
    // producer into every render atom of the model.
    SurfaceModel(Model& model, std::string material);
    // Takes the producer out of the model's atoms.
    ~SurfaceModel();
    SurfaceModel(const SurfaceModel&) = delete;
    SurfaceModel& operator=(const SurfaceModel&) = delete;

    // The inverse of the model's rigid world transform (scale is not undone).
    void refresh_inverse_transform();
    // Takes the point into model space (local) and answers whether it lies
    // within the box in x and y, ends included.
    bool holds(const Vector3& point, Vector3& local) const;

    Model& model;
    std::string material;
    std::unique_ptr<TextureSampleGP> producer;
    Matrix4 inverse_world;
    Vector2 reference_xy;
    std::array<Vector2, 7> uv_scale{};
    std::array<Vector2, 7> uv_origin{};
};

} // namespace tvx
