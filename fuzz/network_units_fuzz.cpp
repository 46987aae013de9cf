// Whole datagrams fed to a session that keeps networked units: whatever
// peers send, units are made, moved and removed only as the role rules
// allow, the tables never hold a unit the World no longer has, and the run
// goes on. The first byte chooses the role (disconnected, server with one
// client, client); before the datagrams the server has a crate and a unit
// its client owns, the client has a crate and a unit of its own that
// waits for its id; both types keep a statistics block in step, and remote
// calls of the one message carry a unit and the values named relative to
// it (a scene object, an animation state) or by id (effects). The rest is a
// list of datagrams as for the plain session target: a u16 length
// (little-endian), a sender byte (which of four addresses, the first being
// the role's peer) and the bytes. A frame step follows every datagram. A
// datagram from the stranger never adds a name to the process's name table
// (spawn packets name unit types of the sender's choosing).
#include "fuzz/support/network_fuzz_datagrams.h"
#include "fuzz/support/temp_data_folder.h"
#include "network/network.h"
#include "network/units/network_units.h"
#include "save/save_game.h"
#include "utility/deferred_release_list.h"
#include "utility/xml_document.h"
#include "world/stats_blocks/stats_block_templates.h"
#include "world/units/unit.h"
#include "world/units/unit_database.h"
#include "world/world.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

using tvx::script::idstring;

struct NetworkUnitsFuzzSetting
{
    NetworkUnitsFuzzSetting()
    {
        FuzzDataFolder& folder = FuzzDataFolder::instance();
        folder.write("data/models/box.xml", "<model/>");
        folder.write("data/sb/sb_n.xml",
                     "<t><block name='health'><var name='hp' type='number'/></block></t>");
        templates = std::make_unique<tvx::StatsBlockTemplateManager>(&fuzz::mounted_data_folder("fuzz_data"),
                                                                     "data\\sb");
        folder.write("data/units/u_n.xml",
                     "<units><unit name='crate' slot='2'><model file='data\\models\\box.xml'/>"
                     "<network sync='bodies'><sync_statsblock name='health'/></network>"
                     "<stats name='health' block='health'/></unit>"
                     "<unit name='buggy' slot='3'><model file='data\\models\\box.xml'/>"
                     "<network sync='client' sync_rotation='false'><sync_statsblock name='health'/></network>"
                     "<stats name='health' block='health'/></unit></units>");
        layouts.parse_memory(
            "<network><rpc><statsblock name='health'>"
            "<var name='hp' type='int' min='0' max='1000'/></statsblock>"
            "<message name='mark' delivery='unreliable'><param name='u' type='unit'/>"
            "<param name='o' type='object3d'/><param name='a' type='animation_state'/>"
            "<param name='e' type='effect'/><param name='pe' type='physic_effect'/></message>"
            "</rpc></network>");
        database = std::make_unique<tvx::UnitDatabase>();
        database->set_statsblock_templates(templates.get());
        database->create("data\\units");
        tvx::install_network_units_system(systems);
    }

    std::unique_ptr<tvx::StatsBlockTemplateManager> templates;
    std::unique_ptr<tvx::UnitDatabase> database;
    tvx::WorldSystemRegistry systems;
    // How the statistics blocks travel.
    tvx::XMLDocument layouts;
};

NetworkUnitsFuzzSetting& network_units_fuzz_setting()
{
    static NetworkUnitsFuzzSetting* setting = new NetworkUnitsFuzzSetting();
    return *setting;
}

bool network_units_fuzz_alive(tvx::World& world, const tvx::Unit* unit)
{
    const std::vector<tvx::Unit*> all = world.unit_manager().collect_units(tvx::UnitManager::all_slots);
    return std::find(all.begin(), all.end(), unit) != all.end();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    network_units_fuzz_setting();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    NetworkUnitsFuzzSetting& setting = network_units_fuzz_setting();
    float time = 0.0f;
    {
        tvx::World world("", setting.systems, tvx::WorldSetup{{.timers = tvx::TimerManager::instance()}});
        world.set_unit_database(setting.database.get());
        tvx::Save::Services services;
        services.world = [&world] { return &world; };
        tvx::Save save(services);
        tvx::Network session([&time] { return time; },
                             [] { return std::make_unique<fuzz_support::SilentEndpoint>(); });
        session.socket().bind(4000);
        for (const tvx::XMLNode* element : setting.layouts.children_of(tvx::XMLNode::elements))
            if (element->name_text() == "rpc")
                session.rpc_definitions().load(*element);
        tvx::NetworkUnits units(session, world, &save);
        const auto& peers = fuzz_support::fuzz_peers;
        switch (data[0] % 3) {
        case 1:
            session.set_server();
            session.add_client(peers[0]);
            units.spawn_unit(idstring("crate"), {10.0f, 0.0f, 0.0f}, {}, {});
            units.spawn_for_client(peers[0], idstring("buggy"), {0.0f, 10.0f, 0.0f}, {});
            break;
        case 2:
            session.set_client(peers[0]);
            units.restore_unit(idstring("crate"), {10.0f, 0.0f, 0.0f}, {}, 0);
            units.spawn_unit(idstring("buggy"), {0.0f, 10.0f, 0.0f}, {}, {});
            break;
        default:
            break;
        }
        // The senders of the datagrams in input order, read as the queueing
        // reads them.
        std::vector<std::uint8_t> senders;
        for (std::size_t at = 1; at + 3 <= size;) {
            const std::size_t length = std::size_t(data[at]) | std::size_t(data[at + 1]) << 8;
            senders.push_back(static_cast<std::uint8_t>(data[at + 2] % 4));
            at += 3 + std::min(length, size - at - 3);
        }
        // A first step of its own, so that what a step interns on its first
        // run is there before any datagram.
        time += 0.25f;
        session.update();
        std::size_t step = 0;
        std::int32_t names = tvx::script::IdStringTable::instance().count();
        fuzz_support::queue_fuzz_datagrams(session, data, size, 1, [&] {
            time += 0.25f;
            session.update();
            const std::int32_t now_names = tvx::script::IdStringTable::instance().count();
            if (step < senders.size() && senders[step] == 1 && now_names != names)
                std::abort();
            names = now_names;
            ++step;
            world.update_unit_manager();
            tvx::DeferredReleaseList::release_all();
            for (const auto& [id, unit] : units.units())
                if (!network_units_fuzz_alive(world, unit) || unit->id() != id)
                    std::abort();
        });
        world.delete_all_units();
        if (!units.units().empty())
            std::abort();
    }
    tvx::DeferredReleaseList::release_all();
    return 0;
}
