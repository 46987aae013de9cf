#pragma once
// Shader parameter sources and the global render settings.
//
// Whatever is drawn hands the device one ShaderParameterSource that answers,
// facet by facet, the values a render method needs; a null facet means the
// source does not supply it (the device then uses its own defaults).
//
// RenderSettings is the state of the frame being drawn. Exactly one global
// record exists at a time (the application's); its owner hands it to the
// render device, and whatever draws reaches it through the device it draws
// with (RenderDevice::render_settings), or is handed it by its owner.
// Renderers copy its copyable part, change it for their share of the frame
// and set it back (RenderSettingsScope). Only the defaults of parameter
// sources (fog, the current camera's view and projection), whose interface
// takes no record, read the global record itself.

#include "script/strings/id_string.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

class OccluderSet;

namespace tvx {

class Camera;
class Light;
class ViewPort;
class Texture;
struct Matrix4;
class CustomSP;
struct BoundingVolume;

// Named values of three kinds against which render-method requirements are
// tested (the device's capabilities, the application's settings). A lookup
// answers nothing for an absent name or a value of another kind; a setter
// writes only a value the record already holds under that name and kind,
// and answers whether it did.
class RequirementValues
{
  public:
    virtual ~RequirementValues() = default;
    virtual std::optional<bool> boolean(const std::string& name) const = 0;
    virtual std::optional<double> number(const std::string& name) const = 0;
    virtual std::optional<std::string> text(const std::string& name) const = 0;
    virtual bool set_boolean(const std::string& name, bool value) = 0;
    virtual bool set_number(const std::string& name, double value) = 0;
};

// Values held in maps of their own.
struct RequirementRecord : RequirementValues
{
    std::map<std::string, bool> booleans;
    std::map<std::string, double> numbers;
    std::map<std::string, std::string> strings;

    std::optional<bool> boolean(const std::string& name) const override;
    std::optional<double> number(const std::string& name) const override;
    std::optional<std::string> text(const std::string& name) const override;
    bool set_boolean(const std::string& name, bool value) override;
    bool set_number(const std::string& name, double value) override;
};

// True when the record is absent, the expression is empty, or every
// "|"-separated term holds: "name" needs a true boolean, "name=text" a
// string equal to text, "name=2" a number that truncates to 2.
bool requirements_hold(const RequirementValues* record, const std::string& expression);

class RasterizerSP
{
  public:
    // 0 none, 1 clockwise, 2 counter-clockwise.
    virtual std::uint32_t cull_mode() const { return 1; }
    // 0 points, 1 wireframe, 2 solid.
    virtual std::uint32_t fill_mode() const { return 2; }
    // 0 no depth test, 1 test without writing, 2 test and write.
    virtual std::uint32_t depth_mode() const { return 2; }
    virtual std::uint32_t source_blend() const { return 1; }
    virtual std::uint32_t destination_blend() const { return 0; }
    virtual std::uint32_t value_for(std::uint32_t) const { return 0; }
    virtual bool flag() const { return false; }
    virtual std::uint8_t byte_value() const { return 0; }
    virtual float float_value() const { return 1.0f; }
    virtual std::uint32_t blend_operation() const { return 0; }
    virtual script::idstring shading_mode() const;
    // Four floats (a, b, c, d) per plane.
    virtual const std::vector<float>& clip_planes() const;

  protected:
    ~RasterizerSP() = default;
};

// A rasterizer whose values are plain fields.
class SimpleRasterizerSP : public RasterizerSP
{
  public:
    std::uint32_t cull_mode() const override { return cull; }
    std::uint32_t fill_mode() const override { return fill; }
    std::uint32_t depth_mode() const override { return depth; }
    std::uint32_t source_blend() const override { return source; }
    std::uint32_t destination_blend() const override { return destination; }
    std::uint32_t blend_operation() const override { return operation; }
    const std::vector<float>& clip_planes() const override { return planes; }

    std::uint32_t cull = 1;
    std::uint32_t fill = 2;
    std::uint32_t depth = 2;
    std::uint32_t source = 1;
    std::uint32_t destination = 0;
    std::uint32_t operation = 0;
    std::vector<float> planes;
};

class TransformSP
{
  public:
    virtual const Matrix4& world_matrix() const = 0;
    virtual const Matrix4& view_matrix() const = 0;
    virtual const Matrix4& projection_matrix() const = 0;

  protected:
    ~TransformSP() = default;
};

// The lights of a drawn object. The defaults describe an object without
// lights: no list, white diffuse colour, alpha 1, no ambient cube.
class LightSP
{
  public:
    // The object's lights in order (its light set); empty by default.
    virtual const std::vector<Light*>& lights() const;
    // Four floats; white by default.
    virtual const float* diffuse_color() const;
    virtual float alpha() const { return 1.0f; }
    // The ambient colour (packed A8R8G8B8) the object is lit with; 0 by
    // default.
    virtual std::uint32_t ambient_colour() const { return 0; }
    // Entry `index` of the object's first light list (second when
    // `second`); null past the list or without one.
    virtual Light* selected_light(std::uint32_t /*index*/, bool /*second*/) const { return nullptr; }
    // Six sides of four floats (red, green, blue, alpha); null when the
    // object has no ambient cube.
    virtual const float* ambient_cube_sides() const { return nullptr; }

  protected:
    ~LightSP() = default;
};

class LinearFogSP
{
  public:
    virtual std::uint32_t fog_colour() const;
    virtual float fog_start() const;
    virtual float fog_end() const;

  protected:
    ~LinearFogSP() = default;
};

class ExponentialFogSP
{
  public:
    virtual std::uint32_t fog_colour() const;
    virtual float fog_density() const;

  protected:
    ~ExponentialFogSP() = default;
};

class MatrixBlendingSP
{
  public:
    // The bone matrices of the drawn atom, in palette order; empty by
    // default. Entries may be null.
    virtual const std::vector<Matrix4*>& bone_matrices() const;

  protected:
    ~MatrixBlendingSP() = default;
};

class BoundingVolumeSP
{
  public:
    virtual const BoundingVolume* bounding_volume() const = 0;

  protected:
    ~BoundingVolumeSP() = default;
};

class ShaderParameterSource
{
  public:
    virtual ~ShaderParameterSource() = default;
    virtual RasterizerSP* rasterizer() { return nullptr; }
    virtual TransformSP* transform() { return nullptr; }
    virtual LightSP* light() { return nullptr; }
    virtual LinearFogSP* linear_fog() { return nullptr; }
    virtual ExponentialFogSP* exponential_fog() { return nullptr; }
    virtual MatrixBlendingSP* matrix_blending() { return nullptr; }
    virtual void* reserved_1() { return nullptr; }
    virtual void* reserved_2() { return nullptr; }
    virtual Texture* texture(std::uint32_t /*slot*/) { return nullptr; }
    virtual CustomSP* custom() { return nullptr; }
    virtual BoundingVolumeSP* bounding_volume() { return nullptr; }

    float weight = 1.0f;
};

// Whether the frame being drawn has its fog switched on: a source offers its
// fog facets only then.
bool fog_switched_on();

// A source whose fog facets answer the global fog while it is switched on.
class FogShaderParameterSource : public ShaderParameterSource, public LinearFogSP, public ExponentialFogSP
{
  public:
    LinearFogSP* linear_fog() override;
    ExponentialFogSP* exponential_fog() override;
    std::uint32_t fog_colour() const override { return LinearFogSP::fog_colour(); }
};

class RenderSettings
{
  public:
    // Becomes the global record; a second record while one exists throws
    // ErrorWithCStack.
    RenderSettings();
    ~RenderSettings();
    // Copies are local records, never the global one.
    RenderSettings(const RenderSettings& other);
    RenderSettings& operator=(const RenderSettings& other);

    // A record that is not the global one (a renderer's saved copy).
    struct Local
    {
    };
    explicit RenderSettings(Local) {}

    // The global record, or null while there is none. Drawing code reads the
    // record of its device instead.
    static RenderSettings* global();

    // Copies the copyable part (everything but the caps and settings
    // records) between the global record and `record`; nothing happens
    // while there is no global record.
    static void get_global(RenderSettings& record);
    static void set_global(const RenderSettings& record);

    // The technique's index in the render-method database, or -1 for a
    // name it does not know, becomes the record's technique.
    void set_technique(script::idstring technique_name);

    void copy_part_from(const RenderSettings& other);

    Camera* camera = nullptr;
    ViewPort* view_port = nullptr;
    const void* global_light = nullptr;
    // The World's occluder set for the frame; models hidden behind one of
    // its volumes are not drawn.
    const ::OccluderSet* occluder_set = nullptr;
    bool fog_enabled = false;
    float fog_density = 0.0f;
    std::uint32_t fog_colour = 0;
    float fog_start = 0.0f;
    float fog_end = 0.0f;
    std::uint32_t ambient = 0;
    std::int32_t technique = 0;
    float horizontal_view_scale = 1.0f;
    float vertical_view_scale = 1.0f;
    Texture* render_target = nullptr;
    // The device's capability record and the application's settings.
    const RequirementValues* caps = nullptr;
    const RequirementRecord* settings = nullptr;

  private:
    bool is_global_ = false;
};

// Saves the copyable part of a frame's record when made and puts it back
// when it goes (errors included); `record` is the record to change in
// between, null when the drawer was handed none (nothing is saved then).
class RenderSettingsScope
{
  public:
    explicit RenderSettingsScope(RenderSettings* changed) : record(changed)
    {
        if (record != nullptr)
            saved_.copy_part_from(*record);
    }
    ~RenderSettingsScope()
    {
        if (record != nullptr)
            record->copy_part_from(saved_);
    }
    RenderSettingsScope(const RenderSettingsScope&) = delete;
    RenderSettingsScope& operator=(const RenderSettingsScope&) = delete;

    RenderSettings* const record;

  private:
    RenderSettings saved_{RenderSettings::Local{}};
};

} // namespace tvx
