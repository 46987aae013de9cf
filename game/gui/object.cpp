/*
 * Puts a widget's settings into its workspace object and answers the script members that read and
 * change them. A definition enters through apply_definition, which uses the same setters as
 * scripts do, so both paths meet the same snapping and tolerance rules. Its connections wait in
 * pending_connections_ until resolve_definition_connections turns their paths into weak
 * references. Script colour setters scale 0..255 values down before passing them on, and the
 * getters scale the stored values back up. Lookup, cloning and destroying are handed to the
 * namespace together with this object, and do nothing useful without one.
 */
#include "gui/object.h"

#include <utility>

#include "gui/object_definition.h"
#include "render/workspace_object.h"
#include "script/script_vector.h"
#include "script/script_vector3.h"
#include "script/static_member_set.h"
#include "utility/math/matrix4.h"

namespace gui {

namespace {

using tvx::script::idstring;

// The inverse of color_scale_in: a script's 128 is stored as about 0.502 and read back as about
// 128.
constexpr float gui_object_color_out = 255.0f;

} // namespace

Object::Object(idstring type, NamespaceElement* parent, tvx::WorkspaceObject* workspace_object, idstring name)
    : ScriptBound(static_cast<tvx::Object3D*>(workspace_object)), NamespaceElement(parent, name),
      workspace_object_(workspace_object), type_(type)
{
    // An object may have no namespace, or a namespace without an owner; pixel snap then keeps its
    // default of off. The flag has to be set before apply_definition runs, because set_position
    // truncates coordinates only while it is on: 10.7 then lands on 10.
    Namespace* object_namespace = this->object_namespace();
    if (object_namespace != nullptr && object_namespace->owner() != nullptr &&
        object_namespace->owner()->places_by_pixels()) {
        set_pixel_snap(true);
    }
}

Object::~Object()
{
    slots_.clear();
    connections_.clear();
    pending_connections_.clear();
    // Weak references read dead from here on, while the bases still exist. Their destructors run
    // after this body, so code they reach already sees the object as gone.
    lifetime().end();
}

Movie* Object::movie() const
{
    // Null means there is no tree or the tree has no owner, so callers have to test the answer.
    Namespace* object_namespace = this->object_namespace();
    if (object_namespace == nullptr || object_namespace->owner() == nullptr) {
        return nullptr;
    }
    return object_namespace->owner()->owner_movie();
}

// The strings are what scripts call, so renaming one breaks scripts, while the C++ method behind
// it can be renamed freely.
void Object::bind_members(tvx::script::MemberTable& table)
{
    using tvx::script::add_member;
    Object2D::bind_members(table);
    add_member(table, "set_color", &Object::script_set_color);
    add_member(table, "set_alpha", &Object::script_set_alpha);
    add_member(table, "alpha", &Object::script_alpha);
    add_member(table, "red", &Object::script_red);
    add_member(table, "green", &Object::script_green);
    add_member(table, "blue", &Object::script_blue);
    add_member(table, "set_gradient_color", &Object::script_set_gradient_color);
    add_member(table, "gradient_alpha", &Object::script_gradient_alpha);
    add_member(table, "gradient_red", &Object::script_gradient_red);
    add_member(table, "gradient_green", &Object::script_gradient_green);
    add_member(table, "gradient_blue", &Object::script_gradient_blue);
    add_member(table, "hide", &Object::script_hide);
    add_member(table, "show", &Object::script_show);
    add_member(table, "align", &Object::script_align);
    add_member(table, "set_align", &Object::script_set_align);
    add_member(table, "set_blend_mode", &Object::script_set_blend_mode);
    add_member(table, "set_size", &Object::script_set_size);
    add_member(table, "width", &Object::script_width);
    add_member(table, "height", &Object::script_height);
    add_member(table, "local_to_world", &Object::script_local_to_world);
    add_member(table, "world_to_local", &Object::script_world_to_local);
    add_member(table, "name", &Object::script_name);
    add_member(table, "type", &Object::script_type);
    add_member(table, "get_object", &Object::script_get_object);
    add_member(table, "clone", &Object::script_clone);
    add_member(table, "destroy", &Object::script_destroy);
    add_member(table, "children", &Object::script_children);
    add_member(table, "emit", &Object::script_emit);
    add_member(table, "connect", &Object::script_connect);
    add_member(table, "disconnect", &Object::script_disconnect);
    add_member(table, "set_slot", &Object::script_set_slot);
    add_member(table, "trigger_slot", &Object::script_trigger_slot);
}

// ---------------------------------------------------------------- definition

void Object::apply_definition(const ObjectDefinition& d)
{
    // Definition colours are already 0..1, so they skip the scaling that the script members do.
    // The setters for colour, alignment and size are virtual: called from a widget's constructor,
    // they reach that widget's overrides, but not those of a class derived further.
    set_color(d.color.a, d.color.r, d.color.g, d.color.b);
    set_gradient_color(d.gradient_color.a, d.gradient_color.r, d.gradient_color.g, d.gradient_color.b);
    workspace_object_->gradient = static_cast<std::int32_t>(d.gradient_edge);
    set_align(d.alignment);
    set_blend_mode(d.blend_mode);
    set_position(d.position);
    // Keep rotation before scale. Decomposing reads scales as lengths, so a rotation set after a
    // scale of -1 would find +1 and rebuild the matrix without the mirroring.
    set_rotation_radians(d.rotation);
    set_scale(d.scale_x, d.scale_y);
    set_size(d.size);
    // An empty name leaves the workspace object's present template in place.
    if (!d.render_template.empty()) {
        workspace_object_->set_render_template(d.render_template);
    }
    Namespace* object_namespace = this->object_namespace();
    NamespaceOwner* owner = object_namespace != nullptr ? object_namespace->owner() : nullptr;
    if (d.track_mouse && owner != nullptr) {
        owner->add_tracking_object(this);
    }
    set_mouse_visibility(d.mouse_visibility);
    // Tests the stored mode, not the definition's, because set_mouse_visibility has turned unknown
    // values into none: a 7 is not registered. Without an owner the mode is still stored, but no
    // list gets the object.
    if (mouse_visibility_ != mouse_visibility_none && owner != nullptr) {
        owner->add_visibility_object(this);
    }
    // Slots are replaced as a whole while connections are added to the queue, so applying a second
    // definition drops the first one's slots but keeps its connections.
    slots_ = d.slots;
    for (const DefinitionConnection& connection : d.connections) {
        pending_connections_.push_back({connection.signal, connection.target, connection.slot});
    }
    // The flag in Object2D acts on set_position alone; the workspace object has its own, which is
    // switched on to match.
    if (pixel_snap()) {
        workspace_object_->snap = true;
    }
    // An object already entered in its tree (not made by the namespace)
    // resolves its targets at once.
    if (parent() != nullptr && parent()->find_child(name().str()) == this) {
        resolve_definition_connections();
    }
}

void Object::resolve_definition_connections()
{
    // Looking up a target can create it, and that may run code which queues more connections or
    // destroys this object. The loop therefore walks a local list that does not depend on the
    // members.
    std::vector<PendingConnection> pending = std::move(pending_connections_);
    // A moved-from vector has no promised contents; clearing it makes sure that a second call does
    // not resolve the same entries again.
    pending_connections_.clear();
    // Reads dead once the destructor has ended the lifetime, which lets the loop notice that
    // before it touches a member.
    WeakRef<Object> self(this);
    for (const PendingConnection& connection : pending) {
        Namespace* object_namespace = this->object_namespace();
        Object* target =
            object_namespace != nullptr ? object_namespace->get_object(connection.target_path.str(), this) : nullptr;
        if (!self) {
            return; // a target's creation destroyed this object
        }
        // A target that was not found is stored as a null reference. Its path is not kept, so the
        // lookup is not tried again later.
        connections_.push_back({connection.signal, WeakRef<Object>(target), connection.slot});
    }
}

// ---------------------------------------------------------------- widget operations

void Object::set_color(float alpha, float red, float green, float blue)
{
    // The arguments come alpha first but Color takes red first. All four are floats, so the
    // compiler will not notice a mixed-up order.
    workspace_object_->set_color(tvx::Color{red, green, blue, alpha});
}

void Object::set_gradient_color(float alpha, float red, float green, float blue)
{
    const tvx::Color value{red, green, blue, alpha};
    // The field is written directly, so geometry_changed has to be called by hand after it. The
    // comparison spares that work when the same colour is set again.
    if (!(workspace_object_->gradient_color == value)) {
        workspace_object_->gradient_color = value;
        workspace_object_->geometry_changed();
    }
}

void Object::set_align(const tvx::Vector2& align)
{
    workspace_object_->set_align(align);
}

const tvx::Vector2& Object::align()
{
    return workspace_object_->align;
}

void Object::update()
{
    workspace_object_->update();
}

void Object::render(tvx::RenderDevice& device)
{
    workspace_object_->render(device);
}

void Object::hide()
{
    workspace_object_->set_visible(false);
}

void Object::show()
{
    workspace_object_->set_visible(true);
}

bool Object::is_visible() const
{
    return workspace_object_->is_visible();
}

void Object::set_mouse_visibility(std::uint32_t mode)
{
    // The modes are values, not bit flags: 3 is neither over nor up and becomes none. The member
    // therefore holds only 0, 1 or 2.
    mouse_visibility_ = mode == mouse_visibility_over || mode == mouse_visibility_up ? mode : mouse_visibility_none;
}

void Object::set_size(const tvx::Vector2& size)
{
    workspace_object_->set_size(size);
}

const tvx::Vector2& Object::size()
{
    return workspace_object_->get_size();
}

tvx::Vector3 Object::local_to_world(const tvx::Vector3& p)
{
    // Setters change the local matrix, so after a move this answers for the old place until the
    // scene graph has recomputed the world matrix.
    return workspace_object_->world.transform_point(p);
}

tvx::Vector3 Object::world_to_local(const tvx::Vector3& p)
{
    // invert works in place, so a copy is inverted and the widget's own world matrix stays intact.
    // The inverse is worked out anew on each call.
    tvx::Matrix4 inverse = workspace_object_->world;
    inverse.invert();
    return inverse.transform_point(p);
}

void Object::set_blend_mode(idstring mode)
{
    static const idstring normal("normal");
    static const idstring add("add");
    auto& parameters = workspace_object_->parameters();
    // Both branches write both fields, so switching modes leaves nothing of the former one: going
    // from normal to add turns the destination from 5 into 1.
    if (mode == normal) {
        parameters.source = 4;
        parameters.destination = 5;
    } else if (mode == add) {
        parameters.source = 4;
        parameters.destination = 1;
    }
}

// ---------------------------------------------------------------- script members

void Object::script_set_color(float alpha, float red, float green, float blue)
{
    // For example, (255, 128, 0, 0) arrives as alpha 1, red about 0.502, green 0 and blue 0.
    set_color(alpha * color_scale_in, red * color_scale_in, green * color_scale_in, blue * color_scale_in);
}

void Object::script_set_alpha(float alpha)
{
    const tvx::Color& c = workspace_object_->color;
    // Only alpha comes from the script and needs scaling; the other three are read back as stored,
    // and scaling them again would turn them almost black. They are passed by value, so
    // overwriting the colour that c refers to does no harm.
    set_color(alpha * color_scale_in, c.r, c.g, c.b);
}

float Object::script_alpha()
{
    // The colour getters read the workspace object itself, so a widget that overrides set_color
    // must still store the colour there for scripts to read it back.
    return workspace_object_->color.a * gui_object_color_out;
}

float Object::script_red()
{
    return workspace_object_->color.r * gui_object_color_out;
}

float Object::script_green()
{
    return workspace_object_->color.g * gui_object_color_out;
}

float Object::script_blue()
{
    return workspace_object_->color.b * gui_object_color_out;
}

void Object::script_set_gradient_color(float alpha, float red, float green, float blue)
{
    set_gradient_color(alpha * color_scale_in, red * color_scale_in, green * color_scale_in, blue * color_scale_in);
}

float Object::script_gradient_alpha()
{
    return workspace_object_->gradient_color.a * gui_object_color_out;
}

float Object::script_gradient_red()
{
    return workspace_object_->gradient_color.r * gui_object_color_out;
}

float Object::script_gradient_green()
{
    return workspace_object_->gradient_color.g * gui_object_color_out;
}

float Object::script_gradient_blue()
{
    return workspace_object_->gradient_color.b * gui_object_color_out;
}

void Object::script_hide()
{
    hide();
}

void Object::script_show()
{
    show();
}

tvx::Vector3 Object::script_align()
{
    const tvx::Vector2& a = align();
    // Alignment goes out as a vector with an unused z, but set_align takes two numbers, so a
    // script has to pass x and y separately.
    return {a.x, a.y, 0.0f};
}

void Object::script_set_align(float x, float y)
{
    set_align(tvx::Vector2{x, y});
}

void Object::script_set_blend_mode(const std::string& mode)
{
    set_blend_mode(idstring(mode));
}

void Object::script_set_size(float width, float height)
{
    set_size(tvx::Vector2{width, height});
}

float Object::script_width()
{
    return size().x;
}

float Object::script_height()
{
    return size().y;
}

tvx::Vector3 Object::script_local_to_world(const tvx::Vector3& p)
{
    return local_to_world(p);
}

tvx::Vector3 Object::script_world_to_local(const tvx::Vector3& p)
{
    return world_to_local(p);
}

std::string Object::script_name()
{
    return name().str();
}

std::string Object::script_type()
{
    return type_.str();
}

tvx::script::ScriptValue Object::script_get_object(const std::string& path)
{
    Namespace* object_namespace = this->object_namespace();
    Object* found = object_namespace != nullptr ? object_namespace->get_object(path, this) : nullptr;
    // The cast keeps null as null, so a missing namespace and an unknown path look the same to the
    // script.
    return tvx::script::ScriptValue(static_cast<tvx::script::LibraryHelper*>(found));
}

tvx::script::ScriptValue Object::script_clone(const std::string& type, const std::string& path)
{
    Namespace* object_namespace = this->object_namespace();
    Object* made = object_namespace != nullptr ? object_namespace->clone(idstring(type), path, this) : nullptr;
    return tvx::script::ScriptValue(static_cast<tvx::script::LibraryHelper*>(made));
}

void Object::script_destroy(const std::string& path)
{
    if (Namespace* object_namespace = this->object_namespace()) {
        object_namespace->destroy(path, this);
    }
}

tvx::script::ScriptValue Object::script_children()
{
    if (Namespace* object_namespace = this->object_namespace()) {
        return tvx::script::ScriptValue(object_namespace->children(this));
    }
    // Without a namespace the script still gets a vector object, not null.
    return tvx::script::ScriptValue(new tvx::script::ScriptVector(true));
}

} // namespace gui
