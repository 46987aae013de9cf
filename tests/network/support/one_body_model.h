#pragma once
// A unit model holding one dynamic sphere body outside any physics world:
// what saves and sessions do with a unit's bodies, without scene models.

#include "physics/body_template.h"
#include "physics/mass_properties.h"
#include "physics/physic.h"
#include "scene/object3d.h"
#include "world/units/unit_model.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace test_support {

class OneBodyModel : public tvx::UnitModel
{
  public:
    // The body's template carries `flags`.
    explicit OneBodyModel(std::uint32_t flags = tvx::body_flags::initial)
    {
        plat::physics::ShapeRef shape(plat::physics::make_sphere(0.1f));
        tvx::MassProperties mass;
        tvx::compute_sphere_mass_properties(0.1f, 1.0f, mass);
        tvx::BodyTemplate body_template;
        body_template.flags = flags;
        body = std::make_unique<tvx::Body>(shape.get(), 1.0f, mass.centre_of_mass, mass.inertia,
                                           body_template, &object);
        body->set_dynamic();
    }
    std::size_t body_count() const override { return 1; }
    tvx::Body* body_at(std::size_t index) const override { return index == 0 ? body.get() : nullptr; }

    tvx::Object3D object;
    std::unique_ptr<tvx::Body> body;
};

} // namespace test_support
