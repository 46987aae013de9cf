#pragma once

// A named one-triangle model of material "stone" in the unit square: the
// smallest model the lightmap tests can lock, bake and give lightmaps.

#include "render/model.h"
#include "render/model_builder.h"
#include "script/strings/id_string.h"

#include <string>

inline tvx::BuiltModel lightmap_test_triangle(const std::string& name)
{
    tvx::ModelDescription d;
    d.name = name;
    d.positions = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}};
    d.indices = {0, 1, 2};
    d.materials = {"stone"};
    d.parts = {{0, 1, 0, 3, 0}};
    tvx::BuiltModel built = tvx::build_model(d);
    built.model->name = tvx::script::idstring(name);
    return built;
}
