/*
 * Turns a library member into a script value whose type object is this factory and whose payload
 * is the handle of the owning object. Such a value can outlast its object, so the conversions look
 * the handle up again and have an answer for a null result. Calls are guarded by check_call, and
 * add_default_arguments completes short argument lists.
 */
#include "script/member_factory.h"

namespace tvx::script {

ScriptValue TMFactoryBase::create_member_value(LibraryHelper* object)
{
    const std::uint32_t handle = object->ensure_handle();
    return ScriptValue::retained(this, handle);
}

void TMFactoryBase::retain(std::uint32_t payload)
{
    LibraryHelper::retain_object_value(payload);
}

void TMFactoryBase::release(std::uint32_t payload)
{
    LibraryHelper::release_object_value(payload);
}

float TMFactoryBase::to_number(std::uint32_t payload)
{
    return LibraryHelper::object_of(payload) != nullptr ? -1.0f : 0.0f;
}

std::string TMFactoryBase::to_string(std::uint32_t payload)
{
    return LibraryHelper::object_of(payload) != nullptr ? type_name(payload) : std::string();
}

bool TMFactoryBase::to_boolean(std::uint32_t payload)
{
    return LibraryHelper::object_of(payload) != nullptr;
}

std::string TMFactoryBase::type_name(std::uint32_t payload)
{
    LibraryHelper* object = LibraryHelper::object_of(payload);
    if (object == nullptr) {
        return "<destroyed c++ class>." + signature();
    }
    return object->type_name() + "." + signature();
}

void TMFactoryBase::check_call(LibraryHelper* object, std::size_t required, std::size_t given,
                               std::uint32_t handle)
{
    if (object == nullptr) {
        throw TSError("Object already destroyed");
    }
    if (required > given) {
        throw TSError("To few arguments to: " + type_name(handle));
    }
}

ScriptValueVector TMFactoryBase::add_default_arguments(const ScriptValueVector& args,
                                                       std::size_t required) const
{
    ScriptValueVector completed = args;
    const std::size_t given = args.size();
    const std::size_t defaults = default_arguments.size();
    if (given < required && defaults + given >= required) {
        // Defaults belong to the last parameters, so only the tail that is missing gets copied:
        // with 3 required, 2 given and 2 defaults, i starts at 1 and appends just the last
        // default. If the defaults cannot close the gap, the list is returned as short as it came.
        for (std::size_t i = defaults - (required - given); i < defaults; ++i) {
            completed.push_back(default_arguments[i]);
        }
    }
    return completed;
}

} // namespace tvx::script
