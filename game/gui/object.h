#pragma once
// gui::Object: the base of every GUI widget (bitmaps, texts, buttons, ...).
//
// It joins the 2D transform (gui::Object2D, moving the widget's workspace
// object), a name in its movie's tree (gui::NamespaceElement), outgoing
// signal connections and slot bindings, and the script members every widget
// answers. Colour, gradient, alignment, size, blend mode and visibility are
// not copied here: they live in the widget's tvx::WorkspaceObject, which the
// concrete widget owns (the base only holds its address).
//
// Colours reach scripts as 0..255 with alpha first (set_color(a, r, g, b))
// and are stored as floats red, green, blue, alpha (x 0.003921569 in, x 255
// out, no clamping). Setters store only values that differ exactly.
//
// Signals: emit walks a snapshot of the connections, skips targets that are
// missing or destroyed, stops when the emitter itself is destroyed by a
// slot, and nests at most max_signal_depth deep (slots that emit into each
// other), reaching at most max_signal_deliveries slots in all from one
// outermost emit. Connection targets are held weakly. Main thread only.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "gui/handle.h"
#include "gui/namespace.h"
#include "gui/object2d.h"
#include "utility/math/vector2.h"
#include "utility/math/vector3.h"
#include "script/script_value.h"
#include "script/strings/id_string.h"

namespace tvx {
class RenderDevice;
class WorkspaceObject;
} // namespace tvx

namespace gui {

class ObjectDefinition;

// One outgoing connection: emitting `signal` calls `slot` of the target.
struct Connection
{
    tvx::script::idstring signal;
    WeakRef<Object> target;
    tvx::script::idstring slot;
};

class Object : public tvx::script::ScriptBound<Object, Object2D>, public NamespaceElement
{
  public:
    static constexpr std::uint32_t script_class_id = 0xC953D8EB;
    static constexpr const char* script_class_name = "gui::Object";
    static constexpr const char* script_type_name = "Object";
    // The type id of gui::Trigger: bound slots run objects of this class.
    static constexpr std::uint32_t trigger_type_id = 0x26A62F63;
    // Deeper signal nesting (a slot emitting back into its sender...) does
    // nothing.
    static constexpr int max_signal_depth = 64;
    // How many slots one outermost emit may reach, its nested emits
    // included: slots that emit into more than one connection back to
    // themselves would otherwise grow as two to the depth.
    static constexpr long max_signal_deliveries = 100000;
    // Script colour values to the stored 0..1 floats.
    static constexpr float color_scale_in = 0.003921569f;

    // mouse visibility
    static constexpr std::uint32_t mouse_visibility_none = 0;
    static constexpr std::uint32_t mouse_visibility_over = 1;
    static constexpr std::uint32_t mouse_visibility_up = 2;

    // The widget hands in the address of its own workspace-object member
    // (constructed after this base; only the address is stored). Pixel
    // snapping is on when the owning movie's workspace places by pixels.
    Object(tvx::script::idstring type, NamespaceElement* parent, tvx::WorkspaceObject* workspace_object,
           tvx::script::idstring name);
    ~Object() override;

    std::uint32_t type_id() const override { return script_class_id; }

    // Object2D's ten members, then the thirty-two every widget answers.
    static void bind_members(tvx::script::MemberTable& table);
    static void register_members(tvx::script::MemberTable& table) { bind_members(table); }

    // Copies a definition's common settings into the live object (called
    // last by every widget constructor but the trigger's). Connection
    // targets are looked up once the object is entered in its parent
    // (resolve_definition_connections), or at once when it already is.
    void apply_definition(const ObjectDefinition& definition);
    // Resolves the connection paths that apply_definition left pending.
    void resolve_definition_connections();

    // Widget operations.
    // Components 0..1; stores (red, green, blue, alpha) when any differs.
    virtual void set_color(float alpha, float red, float green, float blue);
    virtual void set_color_target(tvx::script::idstring /*target*/) {}
    virtual void set_align(const tvx::Vector2& align);
    virtual const tvx::Vector2& align();
    // The workspace object's scene-graph update.
    virtual void update();
    virtual void update_hidden() {}
    virtual void render(tvx::RenderDevice& device);
    virtual void hide();
    virtual void show();
    virtual void set_size(const tvx::Vector2& size);
    virtual const tvx::Vector2& size();
    // Through the world matrix as last computed.
    virtual tvx::Vector3 local_to_world(const tvx::Vector3& p);
    virtual tvx::Vector3 world_to_local(const tvx::Vector3& p);
    // Runs a bound trigger, then the built-in "hide" and "show"; answers
    // whether a built-in slot of the class handled it (false for the base).
    virtual bool trigger_slot(tvx::script::idstring slot, Object* sender);
    // Triggers (trigger_type_id) run themselves with the argument element;
    // other objects do nothing.
    virtual void run_trigger(NamespaceElement* /*argument*/) {}

    // NamespaceElement: this object.
    Object* object() override { return this; }

    // Signals and slots.
    void emit(tvx::script::idstring signal);
    void connect(tvx::script::idstring signal, Object* target, tvx::script::idstring slot);
    // Removes every match; an empty name or null target matches anything.
    void disconnect(tvx::script::idstring signal, Object* target, tvx::script::idstring slot);
    void set_slot(tvx::script::idstring slot, tvx::script::idstring trigger);
    const std::vector<Connection>& connections() const { return connections_; }
    const std::map<tvx::script::idstring, tvx::script::idstring>& slots() const { return slots_; }

    // Colour, blend and visibility in the workspace object.
    void set_gradient_color(float alpha, float red, float green, float blue);
    // "normal" (4/5) or "add" (4/1); anything else changes nothing.
    void set_blend_mode(tvx::script::idstring mode);
    bool is_visible() const;

    tvx::WorkspaceObject* workspace_object() const { return workspace_object_; }
    std::uint32_t mouse_visibility() const { return mouse_visibility_; }
    // The object's own mode (mouse_visibility_none, _over or _up; any other
    // value is none). The movie's list of visibility objects is the
    // caller's to keep in step.
    void set_mouse_visibility(std::uint32_t mode);
    tvx::script::idstring type() const { return type_; }
    // The movie whose tree the object lives in, or null.
    Movie* movie() const;

    // Script members (0..255 colours, degrees).
    void script_set_color(float alpha, float red, float green, float blue);
    void script_set_alpha(float alpha);
    float script_alpha();
    float script_red();
    float script_green();
    float script_blue();
    void script_set_gradient_color(float alpha, float red, float green, float blue);
    float script_gradient_alpha();
    float script_gradient_red();
    float script_gradient_green();
    float script_gradient_blue();
    void script_hide();
    void script_show();
    tvx::Vector3 script_align();
    void script_set_align(float x, float y);
    void script_set_blend_mode(const std::string& mode);
    void script_set_size(float width, float height);
    float script_width();
    float script_height();
    tvx::Vector3 script_local_to_world(const tvx::Vector3& p);
    tvx::Vector3 script_world_to_local(const tvx::Vector3& p);
    std::string script_name();
    std::string script_type();
    tvx::script::ScriptValue script_get_object(const std::string& path);
    tvx::script::ScriptValue script_clone(const std::string& type, const std::string& path);
    void script_destroy(const std::string& path);
    tvx::script::ScriptValue script_children();
    void script_emit(const std::string& signal);
    void script_connect(const std::string& signal, Object* target, const std::string& slot);
    void script_disconnect(const std::string& signal, Object* target, const std::string& slot);
    void script_set_slot(const std::string& slot, const std::string& trigger);
    bool script_trigger_slot(const std::string& slot, Object* sender);

  private:
    struct PendingConnection
    {
        tvx::script::idstring signal;
        tvx::script::idstring target_path;
        tvx::script::idstring slot;
    };

    tvx::WorkspaceObject* workspace_object_;
    std::uint32_t mouse_visibility_ = mouse_visibility_none;
    tvx::script::idstring type_;
    std::vector<Connection> connections_;
    std::map<tvx::script::idstring, tvx::script::idstring> slots_;
    // Connections of the definition whose targets are not looked up yet.
    std::vector<PendingConnection> pending_connections_;
};

} // namespace gui
