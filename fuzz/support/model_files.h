#pragma once
// Small model files for the targets whose input names one: closed cubes
// built with the engine's model builder and written with its
// object-database writer into the fuzz data folder.

#include "fuzz/support/temp_data_folder.h"
#include "render/model.h"
#include "render/model_builder.h"
#include "scene/object3d.h"
#include "scene/object_database.h"
#include "utility/archive.h"
#include "utility/data_store.h"

#include <memory>
#include <string>
#include <vector>

// A model file of what to write is kept alive until it is written.
struct FuzzModelFile
{
    std::vector<tvx::BuiltModel> models;
    std::vector<std::unique_ptr<tvx::PersistentObject>> others;

    // A closed cube of half extent h named name, at position.
    tvx::Model* add_cube(const std::string& name, float h, const tvx::Vector3& position)
    {
        tvx::ModelDescription d;
        d.name = name;
        for (int i = 0; i < 8; ++i)
            d.positions.push_back({(i & 1) ? h : -h, (i & 2) ? h : -h, (i & 4) ? h : -h});
        d.indices = {0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 0, 1, 4, 1, 5, 4,
                     2, 6, 3, 3, 6, 7, 0, 4, 2, 2, 4, 6, 1, 3, 5, 3, 7, 5};
        d.parts = {{0, 12, 0, 8, 0}};
        d.materials = {"paint"};
        models.push_back(tvx::build_model(d));
        models.back().model->set_local_position(position);
        return models.back().model;
    }
    // A node named name.
    tvx::Object3D* add_node(const std::string& name, const tvx::Vector3& position)
    {
        auto node = std::make_unique<tvx::Object3D>(tvx::script::idstring(name));
        node->set_local_position(position);
        tvx::Object3D* raw = node.get();
        others.push_back(std::move(node));
        return raw;
    }

    // Writes the objects to the relative path of the fuzz data folder.
    void write(const std::string& relative) const
    {
        std::vector<tvx::PersistentObject*> list;
        for (const auto& object : others)
            list.push_back(object.get());
        for (const tvx::BuiltModel& model : models)
            for (tvx::PersistentObject* object : model.object_list())
                list.push_back(object);
        tvx::Archive out("model", new tvx::MemoryDataStore(), 0, 0, true);
        tvx::ObjectDatabaseWriter::save_content(out, list);
        const auto* store = static_cast<tvx::MemoryDataStore*>(out.store());
        FuzzDataFolder::instance().write(relative, store->data(), static_cast<std::size_t>(out.size()));
    }
};
