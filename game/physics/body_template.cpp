/*
 * Turns XML elements into physics templates and keeps them, with the materials, ray types and
 * default values they draw on, in one database. load hands a parsed document to read, which walks
 * the root's children in order and passes template elements to create_template; that runs parse on
 * the element and then on its child elements, so later ones override earlier ones. Order in the
 * file matters: a base template or material is found only if it came earlier, and a new template
 * copies the defaults that hold at that moment. Parsing also writes to the database, since an
 * unknown ray type name is registered when it is met.
 */
#include "physics/body_template.h"

#include "utility/xml_document.h"
#include "utility/xml_node.h"

#include <cmath>
#include <cstdlib>
#include <exception>
#include <sstream>

namespace tvx {

namespace {

// A ray type's index is its bit in a 32-bit mask, so indices must stay within 0 to 31 for 1u <<
// index to be defined.
constexpr std::size_t kBodyTemplateMaxRayTypes = 32;

// Stream extraction skips runs of whitespace, so no word is empty and blank text gives an empty
// list.
std::vector<std::string> body_template_words(const std::string& text)
{
    std::vector<std::string> words;
    std::istringstream in(text);
    std::string word;
    while (in >> word)
        words.push_back(word);
    return words;
}

void body_template_read_id(const XMLNode& e, const char* key, script::idstring& out)
{
    e.read_idstring_parameter(out, key);
}

// The answer of the read is dropped: keeping a value from a base or an earlier pass rests on the
// node leaving out untouched when the key is absent.
void body_template_read_float(const XMLNode& e, const char* key, float& out)
{
    e.read_float_parameter(out, key);
}

} // namespace

BodyTemplate::BodyTemplate() : BodyTemplate(*BodyTemplateDatabase::instance()) {}

// These four fields have no initialiser in the class, so they get their first value here. They are
// copies: a later change of the database's defaults does not reach a template already made.
BodyTemplate::BodyTemplate(const BodyTemplateDatabase& db)
{
    angular_damping = db.angular_damping;
    linear_damping = db.linear_damping;
    friction = db.friction;
    restitution = db.restitution;
}

bool BodyTemplate::read_flag(const XMLNode& element, const char* key, std::uint32_t bit)
{
    bool value = false;
    if (!element.read_bool_parameter(value, key))
        return false;
    if (value)
        flags |= bit;
    else
        flags &= ~bit;
    // True means that the key was present, not that the bit is now set; a caller that needs the
    // value asks has() afterwards, as parse does for minor_body.
    return true;
}

// Runs once for each element of a template on the same object, so fields hold what a base or an
// earlier pass left there. Steps that test the flags or sweep_velocity therefore act on the
// accumulated state, not just on this element's keys.
void BodyTemplate::parse(const XMLNode& e, BodyTemplateDatabase& db)
{

    // 1. A base template replaces the whole record.
    script::idstring base;
    // The copy takes every field, flags and collides_with_given included, so it has to come before
    // the other keys, which then override the base. A base named in a child element discards what
    // earlier passes had set.
    if (e.read_idstring_parameter(base, "template"))
        if (const BodyTemplate* found = db.find_template(base))
            *this = *found;

    // 2. Material.
    std::string text;
    if (e.read_string_parameter(text, "material"))
        material_index = db.material_index(text);

    // 3. Collision group: the template collides with every group but its
    //    own unless its collides-with mask was given.
    std::int32_t group = 0;
    if (e.read_int_parameter(group, "collision_group")) {
        // Group -1 stands for membership in all groups. A single group becomes one bit: group 3
        // gives the mask 0x8 and, with no explicit list, collides with 0xFFFFFFF7.
        if (group == -1) {
            collision_group_mask = 0xFFFFFFFFu;
            if (!collides_with_given)
                collides_with_mask = 0xFFFFFFFFu;
        } else if (group >= 0 && group <= 31) {
            collision_group_mask = 1u << group;
            if (!collides_with_given)
                collides_with_mask = ~collision_group_mask;
        }
    }

    // 4. Collides-with: integers up to the first token that is not one.
    if (e.read_string_parameter(text, "collides_with")) {
        // The flag lasts into later passes and into templates that copy this one, so a
        // collision_group met there changes the group but leaves this explicit mask alone.
        collides_with_given = true;
        // Starts from zero because a new list replaces the old mask instead of adding to it.
        collides_with_mask = 0;
        std::istringstream in(text);
        long long n = 0;
        // A number out of range is skipped and reading goes on, but a token that is no number ends
        // the loop: "1 40 4 x 6" gives bits 1 and 4, that is 0x12.
        while (in >> n)
            if (n >= 0 && n <= 31)
                collides_with_mask |= 1u << n;
    }

    // 5 and 6.
    body_template_read_id(e, "name", name);
    body_template_read_float(e, "ang_damping", angular_damping);
    body_template_read_float(e, "lin_damping", linear_damping);

    // 7. Ray response.
    if (e.read_string_parameter(text, "ray")) {
        // Any other text leaves the response as it was.
        if (text == "block")
            ray_response = 0;
        else if (text == "pass")
            ray_response = 1;
        else if (text == "ignore")
            ray_response = 2;
    }

    // 8. Ray types.
    if (e.read_string_parameter(text, "add_ray_type"))
        ray_type_mask |= db.ray_type_mask(text);
    // Removal comes after adding, so a name in both lists ends up cleared. Adding "all" and
    // removing "phantom", which has index 1, leaves 0xFFFFFFFD.
    if (e.read_string_parameter(text, "remove_ray_type"))
        ray_type_mask &= ~db.ray_type_mask(text);

    // 9 and 10.
    body_template_read_float(e, "friction", friction);
    body_template_read_float(e, "restitution", restitution);
    body_template_read_id(e, "collision_effect", collision_effect);
    body_template_read_id(e, "collision_script_tag", collision_script_tag);
    body_template_read_float(e, "collision_effect_filter", collision_effect_filter);
    body_template_read_float(e, "collision_effect_quiet_time", collision_effect_quiet_time);
    body_template_read_float(e, "collision_script_filter", collision_script_filter);
    body_template_read_float(e, "collision_script_quiet_time", collision_script_quiet_time);

    // 11. The slot masks are set in every pass, to all slots when absent.
    collision_effect_slot_mask = SlotMask::all();
    if (e.read_string_parameter(text, "collision_effect_slot_mask"))
        collision_effect_slot_mask = parse_slot_mask(text, SlotMask::all());
    // As with the effect mask above, a value copied from a base or set by an earlier pass is not
    // kept.
    collision_script_slot_mask = SlotMask::all();
    if (e.read_string_parameter(text, "collision_script_slot_mask"))
        collision_script_slot_mask = parse_slot_mask(text, SlotMask::all());

    // 12. Water.
    body_template_read_id(e, "enter_water_effect", enter_water_effect);
    body_template_read_id(e, "enter_water_script_tag", enter_water_script_tag);
    body_template_read_float(e, "enter_water_effect_filter", enter_water_effect_filter);
    body_template_read_float(e, "enter_water_script_filter", enter_water_script_filter);
    body_template_read_id(e, "exit_water_effect", exit_water_effect);
    body_template_read_id(e, "exit_water_script_tag", exit_water_script_tag);
    body_template_read_float(e, "exit_water_effect_filter", exit_water_effect_filter);
    body_template_read_float(e, "exit_water_script_filter", exit_water_script_filter);

    // 13 and 14.
    body_template_read_id(e, "activate_tag", activate_tag);
    body_template_read_id(e, "deactivate_tag", deactivate_tag);
    e.read_bool_parameter(start_active, "start_active");
    body_template_read_id(e, "on_collision", on_collision);
    body_template_read_float(e, "filter_velocity", filter_velocity);
    body_template_read_id(e, "tag", tag);
    body_template_read_float(e, "max_velocity", max_velocity);

    // 15. Turns per second to radians per second.
    float turns = 0.0f;
    // Read into a local so that only a value given here is converted; scaling the field in place
    // would multiply an inherited value again in each pass. Half a turn per second becomes about
    // 3.14.
    if (e.read_float_parameter(turns, "max_angular_velocity"))
        max_angular_velocity = turns * 6.2831855f;

    // 16.
    e.read_bool_parameter(sweep, "sweep");
    body_template_read_float(e, "sweep_velocity", sweep_velocity);
    // The floor applies in each pass, whether or not the key is present: 250 becomes 600, while
    // the initial 1000 stays.
    if (sweep_velocity < 600.0f)
        sweep_velocity = 600.0f;

    // 17.
    float walk_angle = 0.0f;
    // The angle is in degrees and only its cosine is kept: 60 gives 0.5, which is also the initial
    // value. From about 89.4 degrees up to 180 the cosine falls below 0.01 and is raised to it, so
    // it stays positive.
    if (e.read_float_parameter(walk_angle, "max_walk_angle")) {
        walk_angle_given = true;
        walk_cosine = std::cos(walk_angle * 0.017453292f);
        if (walk_cosine < 0.01f)
            walk_cosine = 0.01f;
    }

    // 18.
    float stiffness = 0.0f;
    // Only the sign of the stiffness matters; the number itself is not stored. It has to be read
    // before the keyframed key, which overrides it when both are given.
    if (e.read_float_parameter(stiffness, "stiffness")) {
        if (stiffness > 0.0f)
            flags |= body_flags::keyframed;
        else
            flags &= ~body_flags::keyframed;
    }

    // 19. Editable bodies move in the editor and stand fixed in the game.
    read_flag(e, "keyframed", body_flags::keyframed);
    read_flag(e, "fixed", body_flags::fixed);
    read_flag(e, "editable", body_flags::editable);
    // Tested on the accumulated flags, so an editable bit from a base or an earlier pass counts
    // too, and it overrides the keyframed and fixed keys just read. The mode is looked up while
    // parsing: switching it later does not change templates already stored.
    if (has(body_flags::editable)) {
        if (db.editor_mode()) {
            flags |= body_flags::keyframed;
            flags &= ~body_flags::fixed;
        } else {
            flags &= ~body_flags::keyframed;
            flags |= body_flags::fixed;
        }
    }

    // 20.
    read_flag(e, "collides_with_mover", body_flags::collides_with_mover);
    read_flag(e, "pushed_by_mover", body_flags::pushed_by_mover);
    // When the key is present, the wheels bit is set to the opposite of the minor bit; without the
    // key, both stay as they are.
    if (read_flag(e, "minor_body", body_flags::minor_body)) {
        if (has(body_flags::minor_body))
            flags &= ~body_flags::collides_with_wheels;
        else
            flags |= body_flags::collides_with_wheels;
    }

    // 21.
    read_flag(e, "no_collision", body_flags::no_collision);
    read_flag(e, "ignore_static", body_flags::ignore_static);
    read_flag(e, "collision_force_from_mover", body_flags::collision_force_from_mover);
    read_flag(e, "give_standing_velocity", body_flags::give_standing_velocity);
    read_flag(e, "get_standing_weight", body_flags::get_standing_weight);
    read_flag(e, "collides_as_ray", body_flags::collides_as_ray);
    read_flag(e, "synchronized", body_flags::synchronized);
    // Has to follow minor_body, so that an explicit value wins over the one derived there.
    read_flag(e, "collides_with_wheels", body_flags::collides_with_wheels);
    read_flag(e, "novodex_disabled", body_flags::novodex_disabled);
    read_flag(e, "novodex_exclusive", body_flags::novodex_exclusive);
    read_flag(e, "welded", body_flags::welded);

    // 22. A keyframed template of its own, with no say on its collisions,
    //     neither collides nor is pushed.
    bool keyed = false;
    // Presence counts, not the value: no_collision given as false still makes keyed true. Only the
    // current element's keys are looked at.
    for (const char* key :
         {"template", "collides_with_mover", "pushed_by_mover", "minor_body", "no_collision", "ignore_static",
          "collision_force_from_mover", "give_standing_velocity", "get_standing_weight"})
        keyed = keyed || e.has_parameter(key);
    // The keyframed bit may come from the stiffness, its own key, the editor rule or an earlier
    // pass. Starting from the initial flags with keyframed added, 0x308D, the two steps give
    // 0x30E1.
    if (!keyed && has(body_flags::keyframed)) {
        flags |= body_flags::ignore_static | body_flags::no_collision;
        flags &= ~(body_flags::collides_with_mover | body_flags::pushed_by_mover);
    }
}

// The order of these entries is relied on elsewhere. Material 0 is the initial material_index of a
// template and material 1 is the fallback of material_index; "body" must be bit 0 to match
// body_ray_type_mask, and the initial ray_type_mask of 3 covers both ray types.
BodyTemplateDatabase::BodyTemplateDatabase()
{
    materials.push_back({"none", 0.0f});
    materials.push_back({"default", 900.0f});
    ray_types.push_back(script::idstring("body"));
    ray_types.push_back(script::idstring("phantom"));
}

void BodyTemplateDatabase::load(const std::string& path)
{
    XMLDocument document;
    try {
        if (!document.load(path))
            return;
    } catch (const std::exception&) {
        return; // an unreadable file leaves the database as it was
    }
    // Stands outside the try block, so an exception thrown while the elements are applied reaches
    // the caller, and what was applied before it stays.
    read(document);
}

void BodyTemplateDatabase::read(const XMLNode& root)
{
    for (XMLNode* child : root.children_of(XMLNode::elements)) {
        const std::string& kind = child->name_text();
        if (kind == "havok") {
            std::string parameter;
            float value = 0.0f;
            child->read_string_parameter(parameter, "parameter");
            // Without a readable value the default in force is kept; otherwise the 0 from the
            // declaration would overwrite it.
            if (!child->read_float_parameter(value, "value"))
                continue;
            if (parameter == "collision_tolerance")
                collision_tolerance = value;
            else if (parameter == "collision_radius")
                collision_radius = value;
            else if (parameter == "linear_damping")
                linear_damping = value;
            else if (parameter == "angular_damping")
                angular_damping = value;
            else if (parameter == "friction")
                friction = value;
            else if (parameter == "restitution")
                restitution = value;
        } else if (kind == "material") {
            std::string name;
            float density = 0.0f; // a material without density weighs nothing
            child->read_string_parameter(name, "name");
            child->read_float_parameter(density, "density");
            add_material(name, density);
        } else if (kind == "body_templates") {
            for (XMLNode* t : child->children_of(XMLNode::elements))
                if (t->name_text() == "template")
                    create_template(*t);
        }
    }
}

// The pointer stays owned by the map. It becomes invalid when create_template stores another
// template under the same name, so it should not be kept across loading.
BodyTemplate* BodyTemplateDatabase::find_template(script::idstring name) const
{
    const auto found = templates.find(name);
    return found == templates.end() ? nullptr : found->second.get();
}

std::int32_t BodyTemplateDatabase::material_index(const std::string& name) const
{
    for (std::size_t i = 0; i < materials.size(); ++i)
        if (materials[i].name == name)
            return static_cast<std::int32_t>(i);
    // Index 1 is "default", the second material the constructor adds.
    return 1;
}

float BodyTemplateDatabase::material_density(std::int32_t index) const
{
    if (index < 0 || static_cast<std::size_t>(index) >= materials.size())
        return 0.0f;
    return materials[static_cast<std::size_t>(index)].density;
}

void BodyTemplateDatabase::add_material(const std::string& name, float density)
{
    // Duplicates are not looked for. As material_index takes the first match, a second entry of
    // the same name can be reached only by its index. Adding at the end keeps the indices that
    // templates already hold valid.
    materials.push_back({name, density});
}

std::int32_t BodyTemplateDatabase::ray_type_index(script::idstring name)
{
    for (std::size_t i = 0; i < ray_types.size(); ++i)
        if (ray_types[i] == name)
            return static_cast<std::int32_t>(i);
    // Tested only after the search, so names already registered are still found when the registry
    // is full.
    if (ray_types.size() >= kBodyTemplateMaxRayTypes)
        return -1;
    ray_types.push_back(name);
    // The new entry is the last one: the first name added after the constructor's two gets index 2
    // and so bit 0x4.
    return static_cast<std::int32_t>(ray_types.size() - 1);
}

std::uint32_t BodyTemplateDatabase::ray_type_mask(const std::string& text)
{
    // Only the whole text "all" has this meaning, and it covers types registered later as well.
    // Inside a longer list, "all" is taken as an ordinary name.
    if (text == "all")
        return 0xFFFFFFFFu;
    std::uint32_t mask = 0;
    for (const std::string& word : body_template_words(text)) {
        const std::int32_t index = ray_type_index(script::idstring(word));
        // A name refused by a full registry comes back as -1, and shifting by that would be
        // undefined, so it adds no bit.
        if (index >= 0)
            mask |= 1u << index;
    }
    return mask;
}

void BodyTemplateDatabase::ray_type_masks(const std::string& text, std::uint32_t& include,
                                          std::uint32_t& exclude)
{
    // The extra argument selects the static overload, which does the splitting. The lambda
    // registers unknown names as ray_type_mask does and gives 0 for a name the full registry
    // refuses.
    ray_type_masks(
        text,
        [this](const std::string& word) {
            const std::int32_t index = ray_type_index(script::idstring(word));
            return index >= 0 ? 1u << index : 0u;
        },
        include, exclude);
}

void BodyTemplateDatabase::ray_type_masks(const std::string& text,
                                          const std::function<std::uint32_t(const std::string&)>& mask_of,
                                          std::uint32_t& include, std::uint32_t& exclude)
{
    // Both masks are cleared first, so bits the caller had in them are lost. With the registry's
    // own masks, "+body -phantom" gives include 1 and exclude 2.
    include = 0;
    exclude = 0;
    if (text == "all") {
        include = 0xFFFFFFFFu;
        return;
    }
    for (std::string word : body_template_words(text)) {
        // The plus sign is removed before the minus sign is tested, so "+-body" goes to the
        // exclude mask.
        if (!word.empty() && word[0] == '+')
            word.erase(0, 1);
        std::uint32_t* target = &include;
        if (!word.empty() && word[0] == '-') {
            word.erase(0, 1);
            target = &exclude;
        }
        *target |= mask_of(word);
    }
}

void BodyTemplateDatabase::create_template(const XMLNode& element)
{
    script::idstring name;
    element.read_idstring_parameter(name, "name");
    auto made = std::make_unique<BodyTemplate>(*this);
    // The element itself comes first and its children follow in document order, so a child's key
    // overrides the same key on the element.
    made->parse(element, *this);
    for (XMLNode* child : element.children_of(XMLNode::elements))
        made->parse(*child, *this);
    // Stored only after all passes, so a template that names its own name as base copies the
    // earlier one, which is still in the map. The assignment then destroys that earlier object.
    templates[name] = std::move(made);
}

} // namespace tvx
