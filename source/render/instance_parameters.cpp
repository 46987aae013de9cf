/*
 * Gathers per-instance shader inputs for a batch into named arrays. read() turns a structure's XML
 * into a list of variables and texture slots; collect() then walks the atoms and lets each
 * variable append to the array its kind selects. The lookups by name search what the latest
 * collect() left behind. Values are appended in atom order, so the order of the atoms passed in
 * decides where an instance finds its data.
 */
#include "render/instance_parameters.h"

#include "render/model.h"
#include "scene/render_atom.h"
#include "utility/xml_node.h"

#include <array>

namespace tvx::atombatcher {

namespace {

using script::idstring;

template <class T>
const std::vector<T>& find_array(const std::vector<InstanceParameters::Array<T>>& list, idstring name)
{
    // The lookups answer by reference, so a name that is not in the list needs a vector that
    // outlives the call; this shared empty one is never filled.
    static const std::vector<T> empty;
    for (const auto& entry : list)
        if (entry.name == name)
            return entry.values;
    return empty;
}

} // namespace

// A batch plays in game time: its time follows the "game" timer, with the
// game's multiplier, pauses and jumps.
InstanceParameters::InstanceParameters() : time(*default_timer_refs().game) {}

template <class T>
std::vector<T>& InstanceParameters::array(std::vector<Array<T>>& list, script::idstring name)
{
    // Searches by name and appends an empty entry when none matches, so an array comes into being
    // when a variable first writes to it. Appending can move the list's entries: a reference from
    // an earlier call on the same list must not be used after this one.
    for (Array<T>& entry : list)
        if (entry.name == name)
            return entry.values;
    list.push_back({name, {}});
    return list.back().values;
}

bool InstanceParameters::read(const XMLNode& element)
{
    // The order has to match Kind, because the position of the matching word is stored as the
    // variable's kind: "diffuse_color" stands at position 2, the value of Kind::diffuse_color, and
    // collect() switches on it.
    static const std::array<idstring, 7> words = {
        idstring("world_tm"), idstring("ambient_cube"), idstring("diffuse_color"), idstring("bones"),
        idstring("scalar"),   idstring("vector3"),      idstring("matrix4")};
    static const idstring texture_word("texture");
    static const idstring variable_word("variable");
    std::int32_t capacity = 0;
    const bool has_capacity = element.read_int_parameter(capacity, "instances_per_batch");
    if (has_capacity)
        instances_per_batch = capacity;
    for (const XMLNode* child : element.children_of(XMLNode::elements)) {
        if (child->name() != variable_word)
            continue;
        const idstring type = child->idstring_parameter("type", idstring());
        idstring name;
        std::string text;
        if (child->read_string_parameter(text, "name") && !text.empty())
            name = idstring(text);
        if (type == texture_word) {
            textures.push_back({name, nullptr});
            continue;
        }
        for (std::int32_t kind = 0; kind < std::int32_t(words.size()); ++kind)
            if (type == words[std::size_t(kind)]) {
                std::int32_t value = 0;
                child->read_int_parameter(value, "value");
                variables.push_back({name, kind, value});
                break;
            }
    }
    // An element without a capacity leaves instances_per_batch as it was, which is why the flag is
    // tested as well as the number. The variables read remain in the lists even when the answer is
    // false.
    return has_capacity && instances_per_batch >= 1;
}

void InstanceParameters::collect(const std::vector<RenderAtom*>& atoms)
{
    // Only the values are dropped: the named entries stay, so the next draw finds them again, and
    // a vector's clear() keeps its storage for reuse.
    for (auto& entry : vector3_arrays)
        entry.values.clear();
    for (auto& entry : matrix4_arrays)
        entry.values.clear();
    for (auto& entry : float_arrays)
        entry.values.clear();
    static const idstring world_name("world_tm"), cube_name("ambient_cube"), colour_name("diffuse_color"),
        opacity_name("diffuse_opacity"), bones_name("bones");
    for (RenderAtom* atom : atoms) {
        ShaderParameterSource* source = atom->parameters;
        TransformSP* transform = source != nullptr ? source->transform() : nullptr;
        CustomSP* custom = source != nullptr ? source->custom() : nullptr;
        // The light and matrix-blending facets are read from the parameter
        // sets that supply them.
        const auto* model_set = dynamic_cast<const Model::ShaderParameters*>(source);
        const auto* material_set = dynamic_cast<const Material::Shader*>(source);
        for (const Variable& variable : variables) {
            switch (variable.kind) {
            case world_tm:
                array(matrix4_arrays, world_name)
                    .push_back(transform != nullptr ? transform->world_matrix() : Matrix4::identity());
                break;
            case ambient_cube: {
                // Six entries per atom, one per face, without the cube's fourth component. With
                // one such variable, face f of atom i lands at 6 * i + f, so face 1 of the third
                // atom is entry 13. An atom without the model set still adds six zero vectors to
                // keep that spacing.
                std::vector<Vector3>& out = array(vector3_arrays, cube_name);
                for (int face = 0; face < 6; ++face) {
                    if (model_set == nullptr) {
                        out.push_back({});
                        continue;
                    }
                    const float* c = model_set->ambient_cube()[face];
                    out.push_back({c[0], c[1], c[2]});
                }
                break;
            }
            case diffuse_color: {
                const float* c = material_set != nullptr ? material_set->diffuse_color() : nullptr;
                array(vector3_arrays, colour_name)
                    .push_back(c != nullptr ? Vector3{c[0], c[1], c[2]} : Vector3{});
                array(float_arrays, opacity_name).push_back(c != nullptr ? c[3] : 0.0f);
                break;
            }
            case bones: {
                std::vector<Matrix4>& out = array(matrix4_arrays, bones_name);
                if (model_set == nullptr || variable.value <= 0)
                    break;
                const std::vector<Matrix4*>& palette = model_set->palette();
                // The variable's value caps the count: a value of 32 adds 20 matrices from a
                // palette of 20, and 32 from a palette of 40. A null palette pointer adds an
                // identity matrix, so the bones after it keep their indices.
                const std::size_t n = std::min<std::size_t>(palette.size(), std::size_t(variable.value));
                for (std::size_t i = 0; i < n; ++i)
                    out.push_back(palette[i] != nullptr ? *palette[i] : Matrix4::identity());
                break;
            }
            case scalar:
                array(float_arrays, variable.name)
                    .push_back(custom != nullptr ? custom->float_value(variable.name) : 0.0f);
                break;
            case vector3:
                array(vector3_arrays, variable.name)
                    .push_back(custom != nullptr ? custom->vector3_value(variable.name) : Vector3{});
                break;
            case matrix4:
                array(matrix4_arrays, variable.name)
                    .push_back(custom != nullptr ? custom->matrix4_value(variable.name)
                                                 : Matrix4::identity());
                break;
            default:
                break;
            }
        }
    }
    // The whole batch shares its textures, so the first atom decides for all. Without a custom
    // facet the entry becomes null; with no atoms at all the pointers of the previous call remain.
    if (!textures.empty() && !atoms.empty()) {
        ShaderParameterSource* source = atoms.front()->parameters;
        CustomSP* custom = source != nullptr ? source->custom() : nullptr;
        for (TextureEntry& entry : textures)
            entry.texture = custom != nullptr ? custom->texture_value(entry.name) : nullptr;
    }
}

const std::vector<Vector3>& InstanceParameters::vector3_array(script::idstring name) const
{
    return find_array(vector3_arrays, name);
}

const std::vector<Matrix4>& InstanceParameters::matrix4_array(script::idstring name) const
{
    return find_array(matrix4_arrays, name);
}

const std::vector<float>& InstanceParameters::float_array(script::idstring name) const
{
    return find_array(float_arrays, name);
}

float InstanceParameters::float_value(script::idstring name) const
{
    static const idstring time_name("time");
    return name == time_name ? time.time() : 0.0f;
}

Texture* InstanceParameters::texture_value(script::idstring name) const
{
    for (const TextureEntry& entry : textures)
        if (entry.name == name)
            return entry.texture;
    return nullptr;
}

} // namespace tvx::atombatcher
