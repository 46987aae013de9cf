#pragma once
// The lightmap manager (script global "LightmapManager"): the script's list
// of models that carry lightmaps, each tied to its lightmap texture and to
// the shader variables that draw it ("lightmap_texture", "lightmap_scale",
// "lightmap_offset"). Textures come from the lightmap generator (baking) or
// from a folder of saved lightmaps; `save` writes one Targa image per
// textured entry, "<number>_<model>.tga", and "lightmap_positions.xml".
//
// Loading finds every entry's lightmap by its name, whatever the positions
// file says. A lightmap image that cannot be read is reported as a problem
// naming the file, and its model keeps drawing without a lightmap.
// Lightmaps that a positions file in the form `save` writes lists for no
// entry are reported, naming the file and the lightmap.
// Main thread only.

#include "render/image/pixel_format.h"
#include "scene/custom_shader_parameter_source.h"
#include "script/library.h"
#include "script/script_bound.h"
#include "script/script_value.h"
#include "script/strings/id_string.h"
#include "utility/math/vector3.h"
#include "utility/problem_list.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tvx {

class FileIndex;
class FileSystem;
class VirtualFileSystem;
class Model;
class Texture;
class TextureLoader;

namespace lightmaps {

// What the manager needs of the lightmap generator.
class LightmapGenerator
{
  public:
    struct ModelRequest
    {
        Model* model = nullptr;
        std::int32_t number = 0;
        float emission = 0.0f;
        float reflectance = 0.0f;
        std::int32_t coordinate_set = 0;
        std::int32_t width = 0;
        std::int32_t height = 0;
        bool alpha_masked = false;
        bool place_patches = false;
        bool restricted = false;
        script::idstring exclusions;
        script::idstring inclusions;
    };

    virtual ~LightmapGenerator() = default;
    virtual void hard_reset() = 0;
    // The model's lightmap texture, or null when the model is refused.
    virtual Texture* add_model(const ModelRequest& request) = 0;
    virtual void add_underlay_model(Model* model, float emission, script::idstring underlay_template) = 0;
    // The texture's pixels in its own format and size (a piece of an atlas:
    // its rectangle of the atlas); false when they cannot be read.
    virtual bool read_texture_to_image(Texture* texture, ImageInfo& info,
                                       std::vector<std::uint8_t>& pixels) = 0;
};

// One line of the positions file.
struct LightmapPosition
{
    std::string name;
    Vector3 position;
};

// The positions file as `save` writes it.
std::string lightmap_positions_text(const std::vector<LightmapPosition>& positions);
// Reads a positions file; throws ErrorWithCStack naming the file and line
// for anything `lightmap_positions_text` would not have written (a file cut
// short included).
std::vector<LightmapPosition> read_lightmap_positions(const std::string& text, const std::string& file_name);
// Checks a saved lightmap image: throws ErrorWithCStack naming the file when
// it cannot be read or is cut short.
void check_lightmap_image(FileSystem& file_system, const std::string& path);
// A coordinate as the positions file writes it: six significant digits,
// exponents with at least three digits.
std::string lightmap_number_text(float value);

class LightmapManager : public script::ScriptBound<LightmapManager>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x5e0154ae;
    static constexpr const char* script_class_name = "LightmapManager";
    static constexpr const char* script_signature_name = "LightmapManager";

    struct Entry;

    // The variables an entry gives every atom of its model.
    class EntrySP : public CustomSP
    {
      public:
        explicit EntrySP(Entry* entry) : entry(entry) {}
        const Vector3& vector3_value(script::idstring name) const override;
        Texture* texture_value(script::idstring name) const override;
        std::uint32_t variable_kind(script::idstring name) const override;

        Entry* entry;
    };

    struct Entry
    {
        Entry() : parameters(this) {}
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;

        // The model, while the value still holds one.
        Model* model() const;
        // "<number>_<model name>".
        std::string lightmap_name() const;

        float scale[2] = {0.0f, 0.0f};
        float offset[2] = {0.0f, 0.0f};
        Texture* texture = nullptr;
        script::ScriptValue model_value;
        float width = 0.0f;
        float height = 0.0f;
        float emission = 0.0f;
        float reflectance = 0.0f;
        std::int32_t coordinate_set = 0;
        bool alpha_masked = false;
        script::idstring model_name;
        std::int32_t number = 0;
        bool restricted = false;
        script::idstring exclusions;
        script::idstring inclusions;
        EntrySP parameters;
    };

    // `files` is where lightmaps and their positions are saved and loaded
    // (null: nothing is saved or loaded); `texture_index` is rebuilt from
    // them after a save, so that the new lightmaps are found by name (null:
    // no index is kept up to date).
    explicit LightmapManager(LightmapGenerator* generator = nullptr, VirtualFileSystem* files = nullptr,
                             FileIndex* texture_index = nullptr);
    ~LightmapManager() override;
    LightmapManager(const LightmapManager&) = delete;
    LightmapManager& operator=(const LightmapManager&) = delete;

    static void register_members(script::MemberTable& table);

    // Arguments: number, model, coordinate set, width, height, reflectance,
    // emission, alpha masked, then optionally restricted, exclusions and
    // inclusions. Fewer than eight, or no model, add nothing.
    void add_model(const script::ScriptValueVector& args);
    void add_underlay_model(const script::ScriptValueVector& args);
    bool allocate_lightmaps(bool place_patches);
    void save(script::idstring folder, float passes);
    void load(script::idstring folder);
    // Tries the entries without texture again through the last load's
    // folders; nothing before any load.
    void append_load(script::idstring folder);
    void hard_reset();
    void reset();

    const std::vector<std::unique_ptr<Entry>>& entries() const { return entries_; }
    // The problems of every load, in order.
    const ProblemList& problems() const { return problems_; }
    void set_generator(LightmapGenerator* generator) { generator_ = generator; }

  private:
    void load_entries(bool append);

    LightmapGenerator* generator_;
    VirtualFileSystem* files_;
    FileIndex* texture_index_;
    std::vector<std::unique_ptr<Entry>> entries_;
    std::unique_ptr<std::vector<std::string>> folders_;
    std::unique_ptr<TextureLoader> loader_;
    ProblemList problems_;
};

} // namespace lightmaps
} // namespace tvx
