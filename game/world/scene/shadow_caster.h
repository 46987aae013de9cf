#pragma once
// What the culling manager asks of a registered object that is no model to
// know whether it casts shadows: such an object (a level-of-detail set, for
// one) is collected by the caster pass when it answers true, as a model is
// when its cast_shadows flag is set.

namespace tvx::culling_manager {

class ShadowCaster
{
  public:
    virtual ~ShadowCaster() = default;
    virtual bool casts_shadows() const = 0;
};

} // namespace tvx::culling_manager
