/*
 * Pairs a raw model pointer with a script handle that is tested before the pointer is handed out.
 */
#include "lightmaps/model_reference.h"

#include "render/model.h"

namespace tvx::lightmaps {

ModelReference::ModelReference(Model* model)
    : model_(model),
      handle_(model != nullptr ? script::ScriptValue(static_cast<script::LibraryHelper*>(model))
                               : script::ScriptValue())
{}

Model* ModelReference::get() const
{
    // A deleted model leaves model_ dangling, so it is never dereferenced here.
    return model_ != nullptr && handle_.to_boolean() ? model_ : nullptr;
}

} // namespace tvx::lightmaps
