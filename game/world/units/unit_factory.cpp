#include "world/units/unit_factory.h"

#include "animation/animation_definitions.h"
#include "animation/animator.h"
#include "physics/physic.h"
#include "sound/sound_device.h"
#include "utility/problem_list.h"
#include "world/units/unit.h"
#include "world/units/unit_database.h"
#include "world/units/unit_mover.h"

#include <algorithm>

namespace tvx {

UnitFactory::UnitFactory(UnitDatabase* database, std::unique_ptr<UnitModelLoader> loader)
    : database_(database), loader_(std::move(loader))
{
    if (loader_ == nullptr)
        loader_ = std::make_unique<NullUnitModelLoader>();
}

void UnitFactory::set_loader(std::unique_ptr<UnitModelLoader> loader)
{
    take_back_loader();
    loader_installed_ = loader != nullptr;
    loader_ = loader ? std::move(loader) : std::make_unique<NullUnitModelLoader>();
    loader_->set_services(services_);
    lend_loader();
}

void UnitFactory::set_database(UnitDatabase* database)
{
    take_back_loader();
    database_ = database;
    lend_loader();
}

void UnitFactory::lend_loader()
{
    if (database_ != nullptr && loader_installed_)
        database_->set_model_loader(loader_.get());
}

void UnitFactory::take_back_loader()
{
    if (database_ != nullptr && loader_ != nullptr && database_->model_loader() == loader_.get())
        database_->set_model_loader(nullptr);
}

void UnitFactory::set_services(const UnitServices& services)
{
    services_ = services;
    loader_->set_services(services_);
}

UnitFactory::~UnitFactory()
{
    clear();
    take_back_loader();
}

void UnitFactory::note(std::string problem, bool report)
{
    // A problem still kept was reported when first found: a script that
    // asks for a refused type every frame prints it once, not every frame.
    const auto kept = std::find(problems_.begin(), problems_.end(), problem);
    if (kept != problems_.end()) {
        problems_.erase(kept);
    } else {
        if (report)
            report_problem(problem);
        if (problems_.size() >= max_problems)
            problems_.erase(problems_.begin());
    }
    problems_.push_back(std::move(problem));
}

std::unique_ptr<Unit> UnitFactory::create(script::idstring type, const Vector3& position,
                                          const GQuat& rotation, const script::ScriptValue& script_data,
                                          std::uint32_t network_id)
{
    unit_database::UnitData* data = database_ != nullptr ? database_->get_unit_data(type) : nullptr;
    if (data == nullptr) {
        // A name no type has is the caller's question, not a fault of a
        // content file: the caller gets null and says what it needs to.
        note("no unit type '" + type.str() + "'", false);
        return nullptr;
    }
    std::unique_ptr<UnitModel> instance;
    try {
        instance = loader_->load(data->model, position, rotation, data->name.str(), database_->texture_set());
    } catch (const std::exception& error) {
        // The build error reaches the caller as it was raised; its own text
        // (a physics or cloning fault) need not say which content it came
        // from, so the unit type and its scene model are named here.
        note(data->source + ": unit type '" + data->name.str() + "': scene model '" + data->model +
             "' could not be built: " + error.what());
        throw;
    }
    if (instance == nullptr) {
        note(data->source + ": " + loader_->why());
        return nullptr;
    }
    // The type's skeleton scale scales every position its animations give.
    if (animation::Animator* animator = instance->animator())
        animator->mixer().position_scale *= data->skeleton_scale;
    // A fault past this point (a state machine, a statistics block, a mover
    // or an extension that throws) must not leave a half-made unit whose
    // objects are in the scene and whose bodies are in the world: what was
    // made goes back as a whole unit would, and the fault passes on.
    std::unique_ptr<Unit> unit;
    try {
        // A factory without timers (no World, a tool) makes units on the
        // process's.
        unit = services_.timers != nullptr
                   ? std::make_unique<Unit>(static_cast<std::int32_t>(network_id), services_)
                   : std::make_unique<Unit>(static_cast<std::int32_t>(network_id));
        unit->set_model_instance(std::move(instance));
        unit->unit_data = data;
        unit->type = data->type;
        unit->name = data->name;
        unit->script_data = data->script_data.get();
        unit->radius = data->radius;
        unit->set_slot(static_cast<std::int32_t>(data->slot));
        unit->spawn_data = script_data;
        unit->orientation_source = Unit::orientation_object;
        unit->set_statsblocks(data->statsblocks.create_all());
        // Each bank is made resident on the unit's sound device as the unit
        // records it.
        for (script::idstring bank : data->sound_banks)
            unit->add_sound_bank(bank);
        unit->default_sound_source = data->default_sound_source;
        unit->cue_sources = &data->sound_sources;
        unit->method_table = data->method_table;
        if (services_.animations != nullptr)
            unit->create_state_machine(data->anim, *services_.animations);
        // Movers, raised by their radius; an element of an unknown type gives
        // none. Capsule movers move through the World's physics world; mesh
        // crawlers need none.
        for (const auto& element : data->mover_elements) {
            std::unique_ptr<MoverData> mover_data = MoverData::create(*element);
            if (mover_data == nullptr)
                continue;
            const bool needs_world = dynamic_cast<const MeshCrawlerMoverData*>(mover_data.get()) == nullptr;
            if (needs_world && services_.physics == nullptr) {
                note(data->source + ": unit type '" + data->name.str() +
                     "': a mover needs a World; none made");
                break;
            }
            const float height = mover_data->radius();
            unit->add_mover(mover_data->create_mover(unit.get(), position + Vector3{0.0f, 0.0f, height},
                                                     services_.physics),
                            height);
        }
        // Lower passes first; extension i always comes from description i.
        for (std::uint8_t pass = 0; pass < 8; ++pass) {
            for (std::size_t i = 0; i < data->extension_descriptions.size(); ++i) {
                const UE_Description& description = *data->extension_descriptions[i];
                if (description.creation_pass() != pass)
                    continue;
                std::unique_ptr<UnitExtension> extension;
                if (description.valid())
                    extension = description.create_extension(unit.get());
                unit->set_extension(std::move(extension), i);
            }
        }
    } catch (...) {
        if (unit != nullptr)
            destroy_unit(std::move(unit));
        else if (instance != nullptr)
            loader_->release_instance(std::move(instance));
        throw;
    }
    return unit;
}

void UnitFactory::destroy_unit(std::unique_ptr<Unit> unit)
{
    if (unit == nullptr)
        return;
    std::unique_ptr<UnitModel> instance = unit->take_model_instance();
    unit.reset();
    if (instance != nullptr)
        loader_->release_instance(std::move(instance));
}

void UnitFactory::preload_unit(script::idstring type, bool with_textures)
{
    std::vector<script::idstring> in_progress;
    preload(type, with_textures, in_progress);
}

void UnitFactory::preload(script::idstring type, bool with_textures,
                          std::vector<script::idstring>& in_progress)
{
    unit_database::UnitData* data = database_ != nullptr ? database_->get_unit_data(type) : nullptr;
    if (data == nullptr)
        return;
    if (data->preloaded && data->textures_loaded && !with_textures)
        return;
    // A type met again on its own depends-on chain closes a cycle: it is
    // being preloaded already.
    if (std::find(in_progress.begin(), in_progress.end(), type) != in_progress.end()) {
        note(data->source + ": unit type '" + type.str() + "': depends_on leads back to it; not followed");
        return;
    }
    if (in_progress.size() > static_cast<std::size_t>(max_preload_depth)) {
        note(data->source + ": unit type '" + type.str() + "': depends_on chain too long; not followed");
        return;
    }
    data->preloaded = true;
    data->textures_loaded = with_textures;
    in_progress.push_back(type);
    for (script::idstring dependency : std::vector<script::idstring>(data->depends_on))
        preload(dependency, with_textures, in_progress);
    in_progress.pop_back();
    loader_->preload(data->model, database_->texture_set(), with_textures, data->name.str());
    if (with_textures && texture_listener_)
        texture_listener_(type, true);
    if (SoundDevice* device = services_.sounds ? services_.sounds() : nullptr)
        for (script::idstring bank : data->sound_banks)
            device->add_soundbank(bank);
    for (const auto& description : data->extension_descriptions)
        description->preload();
}

void UnitFactory::load_textures(script::idstring type)
{
    unit_database::UnitData* data = database_ != nullptr ? database_->get_unit_data(type) : nullptr;
    if (data == nullptr || !data->preloaded || data->textures_loaded)
        return;
    loader_->acquire_file(data->model);
    data->textures_loaded = true;
    if (texture_listener_)
        texture_listener_(type, true);
}

void UnitFactory::unload_textures(script::idstring type)
{
    unit_database::UnitData* data = database_ != nullptr ? database_->get_unit_data(type) : nullptr;
    if (data == nullptr || !data->preloaded || !data->textures_loaded)
        return;
    loader_->release_file(data->model);
    data->textures_loaded = false;
    if (texture_listener_)
        texture_listener_(type, false);
}

void UnitFactory::clear()
{
    if (database_ != nullptr)
        database_->clear_preloaded_flags();
    if (loader_ != nullptr)
        loader_->clear();
}

} // namespace tvx
