/*
 * Turns a tree of camera definitions into records kept by name and makes controllers from them.
 * Loading a file hands the document's root to CameraDatabase::parse, where each accepted camera
 * element reads its two chains and the finished map replaces the old one. Creating a controller is
 * a lookup in that map followed by a new TargetCamera that receives the definition and the
 * database's timer.
 */
#include "cameras/camera_database.h"

#include "cameras/target_camera.h"
#include "utility/error_with_c_stack.h"
#include "utility/problem_list.h"
#include "utility/xml_document.h"
#include "utility/xml_node.h"

#include <cmath>

namespace tvx {

ControllerChain::ControllerChain(const ControllerChain& other)
    : local_offset(other.local_offset), world_offset(other.world_offset), smoothings(other.smoothings)
{
    // The controllers are held by unique_ptr, so each is cloned. The order is kept because
    // controllers[i] and smoothings[i] belong together.
    controllers.reserve(other.controllers.size());
    for (const auto& controller : other.controllers)
        controllers.push_back(controller->clone());
}

ControllerChain& ControllerChain::operator=(const ControllerChain& other)
{
    if (this != &other) {
        // The full copy is made first, so a clone that throws leaves this chain as it was.
        ControllerChain copy(other);
        local_offset = copy.local_offset;
        world_offset = copy.world_offset;
        controllers = std::move(copy.controllers);
        smoothings = std::move(copy.smoothings);
    }
    return *this;
}

void ControllerChain::clear()
{
    // The offsets are kept, so a later parse that gives none goes on with the earlier ones.
    controllers.clear();
    smoothings.clear();
}

void ControllerChain::parse(const XMLNode& element)
{
    for (auto* offset : {&local_offset, &world_offset}) {
        const char* key = offset == &local_offset ? "local_offset" : "world_offset";
        // Read into a copy, so that a value that is not finite throws before the chain's offset is
        // touched.
        Vector3 value = *offset;
        if (element.read_vector3_parameter(value, key)) {
            if (!std::isfinite(value.x) || !std::isfinite(value.y) || !std::isfinite(value.z))
                throw ErrorWithCStack(std::string(key) + " is not three finite numbers");
            *offset = value;
        }
    }
    for (XMLNode* child : element.children_of(XMLNode::elements)) {
        if (child->name_text() != "controller")
            continue;
        std::unique_ptr<target_camera::Controller> controller = target_camera::create_controller(*child);
        // A controller of no known type is left out with its smoothing, so
        // that every chain entry is a working controller.
        if (!controller)
            continue;
        ControllerSmoothing smoothing;
        smoothing.parse(*child);
        // Both lists grow together, and only after the smoothing has been parsed, which keeps
        // their indices paired.
        controllers.push_back(std::move(controller));
        smoothings.push_back(std::move(smoothing));
    }
}

void TargetCameraInfo::parse(const XMLNode& element)
{
    std::string text;
    element.read_string_parameter(text, "name");
    name = script::idstring(text);
    // A second camera or target child adds its controllers to the same chain, while an offset it
    // gives replaces the earlier one.
    for (XMLNode* child : element.children_of(XMLNode::elements)) {
        if (child->name_text() == "camera")
            camera_chain.parse(*child);
        else if (child->name_text() == "target")
            target_chain.parse(*child);
    }
}

void CameraDatabase::load(const std::string& file_name)
{
    XMLDocument document;
    document.load(file_name);
    parse(document.root(), file_name);
}

void CameraDatabase::parse(const XMLNode& root, const std::string& file_name)
{
    // Filled aside, so that an exception from a later camera leaves definitions_ untouched.
    std::map<script::idstring, Entry> definitions;
    for (XMLNode* child : root.children_of(XMLNode::elements)) {
        if (child->name_text() != "camera")
            continue;
        std::string type;
        if (!child->read_string_parameter(type, "type") || type != "target")
            continue;
        std::string name;
        child->read_string_parameter(name, "name");
        auto info = std::make_unique<TargetCameraInfo>();
        try {
            info->parse(*child);
        } catch (const std::exception& error) {
            throw ErrorWithCStack(
                line_place("Camera definitions \"" + file_name + "\", camera \"" + name + "\"",
                           child->line()) +
                ": " + error.what());
        }
        // Reached only once the definition has parsed. For a repeated name this finds the existing
        // entry, and the assignment below frees the earlier definition.
        Entry& entry = definitions[script::idstring(name)];
        entry.type_id = TARGET_CAMERA_TYPE_ID;
        entry.definition = std::move(info);
    }
    // The old definitions are destroyed here, so pointers obtained earlier from find_target must
    // not be used afterwards.
    definitions_ = std::move(definitions);
}

const TargetCameraInfo* CameraDatabase::find_target(script::idstring name) const
{
    const auto found = definitions_.find(name);
    // The type id check is what makes the static_cast below valid.
    if (found == definitions_.end() || found->second.type_id != TARGET_CAMERA_TYPE_ID)
        return nullptr;
    return static_cast<const TargetCameraInfo*>(found->second.definition.get());
}

CameraController* CameraDatabase::create_controller(script::idstring name,
                                                    const CameraController::Owner& owner)
{
    const TargetCameraInfo* info = find_target(name);
    if (info == nullptr)
        return nullptr;
    return new TargetCamera(owner, *info, *game_timer_);
}

} // namespace tvx
