#pragma once
// A scene model that the bake or a model lock works with but does not own.
// The scene deletes its models whenever a script unloads it or deletes an
// object, with nothing telling the bake; the reference holds the model's
// script handle, which the model's destruction clears, and reads null from
// then on. Main thread only.

#include "script/script_value.h"

namespace tvx {

class Model;

namespace lightmaps {

class ModelReference
{
  public:
    ModelReference() = default;
    // Null refers to no model.
    explicit ModelReference(Model* model);

    // The model; null when none was given or the model has been deleted
    // since.
    Model* get() const;

  private:
    Model* model_ = nullptr;
    script::ScriptValue handle_;
};

} // namespace lightmaps
} // namespace tvx
