/*
 * Connects script values to their type objects. The constructors let a class such as ClassNumber
 * or ClassString build the type and payload pair, and calls, member lookup and ordering hand the
 * payload back to the type object. What is decided here is the handling of a null object, of two
 * reserved member names and of identical values.
 */
#include "script/script_value.h"

#include "script/class_number.h"
#include "script/class_string.h"
#include "script/class_tag.h"
#include "script/library.h"
#include "script/script_rotation.h"
#include "script/script_vector3.h"

namespace tvx::script {

ScriptValue::ScriptValue(bool value) : ScriptValue(ClassBoolean::make_value(value)) {}

ScriptValue::ScriptValue(float value) : ScriptValue(ClassNumber::make_value(value)) {}

ScriptValue::ScriptValue(const std::string& text) : ScriptValue(ClassString::make_value(text)) {}

ScriptValue::ScriptValue(idstring id) : ScriptValue(ClassString::make_value(id)) {}

ScriptValue::ScriptValue(const tvx::Vector3& vector) : ScriptValue(ClassVector3::make_value(vector)) {}

ScriptValue::ScriptValue(const tvx::GQuat& rotation) : ScriptValue(ClassQuaternion::make_value(rotation)) {}

ScriptValue::ScriptValue(LibraryHelper* object) : ScriptValue()
{
    if (object != nullptr) {
        *this = object->script_value();
    }
}

ScriptValue::ScriptValue(LibraryHelper& object) : ScriptValue(object.script_value()) {}

ScriptValue ScriptValue::make_value() const
{
    return type_->make_value(payload_);
}

ScriptValue ScriptValue::invoke(const ScriptValueVector& args) const
{
    // The callee may release the value that held it; keep one reference.
    ScriptValue self = *this;
    return self.type_->call(self.payload_, args);
}

ScriptValue ScriptValue::member(idstring name, bool required) const
{
    // These two names are taken before the type object is asked, so a member of its own with
    // either name is not reached through here.
    static const idstring extension("extension");
    static const idstring member_name("member");
    if (name == extension) {
        return ClassTag::make_tag(*this);
    }
    if (name == member_name) {
        return MemberClass::make_member(*this);
    }
    return type_->member(payload_, name, required);
}

bool ScriptValue::less(const ScriptValue& other) const
{
    return type_->less(payload_, other);
}

bool ScriptValue::equals(const ScriptValue& other) const
{
    // Identity comes first, so a NaN number equals itself and identical values need no call of
    // less.
    if (same(other)) {
        return true;
    }
    return !less(other) && !other.less(*this);
}

} // namespace tvx::script
