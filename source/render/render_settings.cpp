/*
 * Keeps the one global render settings record, tests requirement expressions against named values,
 * and supplies default answers for the shader parameter facets. A default-constructed record
 * registers itself as the global one and lends its view scales to the cameras until it is
 * destroyed; copies and local records do not register. Values pass between records through
 * copy_part_from, while the fog facets read the global record at each call and so follow its
 * current state.
 */
#include "render/render_settings.h"

#include "render/render_system.h"
#include "scene/camera.h"
#include "utility/error_with_c_stack.h"

#include <cstdlib>
#include <sstream>

namespace tvx {

namespace {

RenderSettings* global_settings = nullptr;

std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> pieces;
    std::string piece;
    std::istringstream stream(text);
    // Empty pieces are dropped: "a||b" gives a and b, and "name=" gives only name, which
    // term_holds then tests as a boolean.
    while (std::getline(stream, piece, separator))
        if (!piece.empty())
            pieces.push_back(piece);
    return pieces;
}

bool term_holds(const RequirementValues& record, const std::string& term)
{
    const std::vector<std::string> pieces = split(term, '=');
    if (pieces.empty())
        return true;
    const std::string& name = pieces[0];
    if (pieces.size() == 1)
        return record.boolean(name).value_or(false);
    const std::string& value = pieces[1];
    // The first character exists because split keeps no empty pieces. Only a leading digit selects
    // the number test, so "-1" is compared as a string.
    if (value[0] >= '0' && value[0] <= '9') {
        const std::optional<double> have = record.number(name);
        if (!have)
            return false;
        // Leading decimal digits, as a standard text-to-integer read; values
        // beyond the integer range never match.
        const long long wanted = std::strtoll(value.c_str(), nullptr, 10);
        // The bounds keep the cast below within the range of long long, and a NaN fails them as
        // well. The cast truncates, so 2.9 satisfies "name=2".
        if (!(*have > -9.2e18 && *have < 9.2e18))
            return false;
        return static_cast<long long>(*have) == wanted;
    }
    const std::optional<std::string> have = record.text(name);
    return have && *have == value;
}

// The value of the name in the map, if any.
template <typename T>
std::optional<T> find_in(const std::map<std::string, T>& values, const std::string& name)
{
    auto found = values.find(name);
    return found == values.end() ? std::nullopt : std::optional<T>(found->second);
}

// Writes a value the map holds.
template <typename T> bool set_in(std::map<std::string, T>& values, const std::string& name, T value)
{
    auto found = values.find(name);
    if (found == values.end())
        return false;
    found->second = value;
    return true;
}

} // namespace

std::optional<bool> RequirementRecord::boolean(const std::string& name) const
{
    return find_in(booleans, name);
}

std::optional<double> RequirementRecord::number(const std::string& name) const
{
    return find_in(numbers, name);
}

std::optional<std::string> RequirementRecord::text(const std::string& name) const
{
    return find_in(strings, name);
}

bool RequirementRecord::set_boolean(const std::string& name, bool value)
{
    return set_in(booleans, name, value);
}

bool RequirementRecord::set_number(const std::string& name, double value)
{
    return set_in(numbers, name, value);
}

bool requirements_hold(const RequirementValues* record, const std::string& expression)
{
    if (record == nullptr || expression.empty())
        return true;
    for (const std::string& term : split(expression, '|'))
        if (!term_holds(*record, term))
            return false;
    return true;
}

script::idstring RasterizerSP::shading_mode() const
{
    static const script::idstring gouraud("GOURAUD");
    return gouraud;
}

const std::vector<float>& RasterizerSP::clip_planes() const
{
    // The caller gets a reference, so the empty list has to outlive the call; one static list
    // serves every source that does not override this.
    static const std::vector<float> none;
    return none;
}

const std::vector<Light*>& LightSP::lights() const
{
    static const std::vector<Light*> none;
    return none;
}

const float* LightSP::diffuse_color() const
{
    static const float white[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    return white;
}

const std::vector<Matrix4*>& MatrixBlendingSP::bone_matrices() const
{
    static const std::vector<Matrix4*> none;
    return none;
}

namespace {

// The fog facets' defaults answer the frame being drawn: their interface
// takes no record, and the sources that use them are shared by every frame.
const RenderSettings* drawn_frame()
{
    return RenderSettings::global();
}

} // namespace

bool fog_switched_on()
{
    const RenderSettings* settings = drawn_frame();
    return settings != nullptr && settings->fog_enabled;
}

std::uint32_t LinearFogSP::fog_colour() const
{
    const RenderSettings* settings = drawn_frame();
    return settings ? settings->fog_colour : 0;
}

float LinearFogSP::fog_start() const
{
    const RenderSettings* settings = drawn_frame();
    return settings ? settings->fog_start : 0.0f;
}

float LinearFogSP::fog_end() const
{
    const RenderSettings* settings = drawn_frame();
    return settings ? settings->fog_end : 0.0f;
}

std::uint32_t ExponentialFogSP::fog_colour() const
{
    const RenderSettings* settings = drawn_frame();
    return settings ? settings->fog_colour : 0;
}

float ExponentialFogSP::fog_density() const
{
    const RenderSettings* settings = drawn_frame();
    return settings ? settings->fog_density : 0.0f;
}

LinearFogSP* FogShaderParameterSource::linear_fog()
{
    // Both fog facets are offered together while fog is on and both are null while it is off;
    // choosing between linear and exponential fog is left to the caller.
    return fog_switched_on() ? this : nullptr;
}

ExponentialFogSP* FogShaderParameterSource::exponential_fog()
{
    return fog_switched_on() ? this : nullptr;
}

RenderSettings::RenderSettings()
{
    // Throwing before anything is assigned leaves the existing global record and the cameras'
    // scale source untouched, as the destructor does not run for an object whose constructor
    // threw.
    if (global_settings != nullptr)
        throw ErrorWithCStack("RenderSettings: a global render settings record already exists");
    global_settings = this;
    is_global_ = true;
    // Cameras project with the global record's view scales.
    set_camera_view_scale_source(&horizontal_view_scale, &vertical_view_scale);
}

RenderSettings::~RenderSettings()
{
    if (is_global_ && global_settings == this) {
        global_settings = nullptr;
        // The cameras were given the addresses of two members of this record, so these are
        // withdrawn before the members go.
        set_camera_view_scale_source(nullptr, nullptr);
    }
}

RenderSettings::RenderSettings(const RenderSettings& other)
{
    // is_global_ keeps its default of false here, so destroying a copy does not unregister the
    // global record.
    copy_part_from(other);
    caps = other.caps;
    settings = other.settings;
}

RenderSettings& RenderSettings::operator=(const RenderSettings& other)
{
    // Assignment leaves is_global_ alone: the global record stays global whatever is assigned to
    // it.
    copy_part_from(other);
    caps = other.caps;
    settings = other.settings;
    return *this;
}

RenderSettings* RenderSettings::global()
{
    return global_settings;
}

// Copies everything a RenderSettingsScope saves and restores. A new per-frame field has to be
// added here too, or changes to it would outlast the scope. caps and settings are left to the copy
// constructor and assignment.
void RenderSettings::copy_part_from(const RenderSettings& other)
{
    camera = other.camera;
    view_port = other.view_port;
    global_light = other.global_light;
    occluder_set = other.occluder_set;
    fog_enabled = other.fog_enabled;
    fog_density = other.fog_density;
    fog_colour = other.fog_colour;
    fog_start = other.fog_start;
    fog_end = other.fog_end;
    ambient = other.ambient;
    technique = other.technique;
    horizontal_view_scale = other.horizontal_view_scale;
    vertical_view_scale = other.vertical_view_scale;
    render_target = other.render_target;
}

void RenderSettings::get_global(RenderSettings& record)
{
    // Without a global record the caller's values stay as they are, and passing the global record
    // itself does nothing.
    if (global_settings != nullptr && &record != global_settings)
        record.copy_part_from(*global_settings);
}

void RenderSettings::set_global(const RenderSettings& record)
{
    if (global_settings != nullptr && &record != global_settings)
        global_settings->copy_part_from(record);
}

void RenderSettings::set_technique(script::idstring technique_name)
{
    RenderSystem* system = RenderSystem::instance_or_null();
    // Without a render system the result is -1, the same as for an unknown name, and
    // uses_custom_render_method answers false for it.
    technique = system ? system->database().technique_index(technique_name) : -1;
}

} // namespace tvx
