// The record of the sound renderers: enumeration and probing of OpenAL's
// playback devices and the reading of the sound settings file.
#include "sound/openal_device_info.h"

#include "platform/sound/openal.h"
#include "script/script_vector.h"
#include "utility/xml_document.h"
#include "utility/xml_node.h"

#include <algorithm>
#include <cstring>

namespace openal {

using tvx::script::idstring;

namespace {

// Upper bound on the sources one probe creates, so a driver that keeps granting them cannot make
// the loop in probe_device run on; no probed record reports more voices than this.
constexpr std::int32_t max_probe_voices = 128;

const idstring& generic_software()
{
    static const idstring name("Generic Software");
    return name;
}

// The name is interned on the first call and the same object is handed out afterwards, so callers
// may hold the reference.
const idstring& generic_hardware()
{
    static const idstring name("Generic Hardware");
    return name;
}

const idstring& custom_renderer_name()
{
    static const idstring name("custom");
    return name;
}

// Kind 1 and kind 0 need an exact, case-sensitive match; any other device name becomes kind 2, the
// kind that "custom" stands for in lookups and in the soundcard overrides.
std::int32_t renderer_kind_of(const std::string& name)
{
    if (name == "Generic Hardware")
        return 1;
    if (name == "Generic Software")
        return 0;
    return 2;
}

// Carries 32 voices although nothing was probed, so the voice count says nothing about whether a
// renderer exists. Callers have to test valid, or has_renderer beforehand.
RendererInfo renderer_not_found_record()
{
    RendererInfo record;
    record.voices = 32;
    record.valid = false;
    return record;
}

// The readers of the settings file: a missing attribute leaves the value.
void read_settings_int(const tvx::XMLNode& node, const char* key, std::int32_t& out)
{
    node.read_int_parameter(out, key);
}

void read_settings_bool(const tvx::XMLNode& node, const char* key, bool& out)
{
    node.read_bool_parameter(out, key);
}

} // namespace

// ------------------------------------------------------------ DeviceInfo

idstring DeviceInfo::nil_name()
{
    static const idstring name("nil");
    return name;
}

void DeviceInfo::register_members(tvx::script::MemberTable& table)
{
    using tvx::script::add_member;
    // The strings are the names scripts call, so changing one breaks those scripts even though the
    // C++ still builds. The script_ methods exist where the script result differs from the stored
    // data, such as a vector of names or a 0/1 answer.
    add_member(table, "renderers", &DeviceInfo::script_renderers);
    add_member(table, "qualities", &DeviceInfo::script_qualities);
    add_member(table, "enabled", &DeviceInfo::enabled);
    add_member(table, "supports_quality", &DeviceInfo::supports_quality);
    add_member(table, "supports_eax", &DeviceInfo::supports_eax);
    add_member(table, "eax_version", &DeviceInfo::script_eax_version);
    add_member(table, "eax_emulated_version", &DeviceInfo::script_eax_emulated_version);
    add_member(table, "settings_eax", &DeviceInfo::settings_eax);
    add_member(table, "settings_renderer", &DeviceInfo::settings_renderer);
    add_member(table, "settings_quality", &DeviceInfo::settings_quality);
    add_member(table, "set_settings", &DeviceInfo::set_settings);
    add_member(table, "autodetect_settings", &DeviceInfo::script_autodetect_settings);
}

void DeviceInfo::load_settings(const std::string& file)
{
    // Enumeration comes first because the settings are checked against the renderer list, and so
    // that the list is filled even when no file is given or it cannot be read. In those cases the
    // function returns without autodetection, and the chosen renderer, quality and eax flag stay
    // as they were.
    enumerate_renderers();
    if (file.empty())
        return;
    tvx::XMLDocument document;
    try {
        if (!document.load(file))
            return;
    } catch (const std::exception&) {
        // Text that is not XML counts as a file that cannot be loaded.
        return;
    }
    apply_settings(document.root());
}

void DeviceInfo::apply_settings(const tvx::XMLNode& root)
{
    // Elements are handled in file order, and a "settings" element that asks for autodetection
    // uses the profiles and quality levels read so far. "devices" and "quality_settings" therefore
    // have to precede it to have an effect on the choice.
    bool settings_met = false;
    for (const tvx::XMLNode* child : root.children_of(tvx::XMLNode::elements)) {
        const std::string& name = child->name_text();
        if (name == "devices") {
            read_devices(*child);
        } else if (name == "quality_settings") {
            read_quality_settings(*child);
        } else if (name == "settings") {
            settings_met = true;
            read_settings_element(*child);
        } else if (name == "soundcard_hacks") {
            read_device_hacks(*child);
        }
    }
    // The overrides wait until the whole file is read, so the place of "soundcard_hacks" does not
    // matter. They can remove the renderer that "settings" chose, which is why its presence is
    // tested only afterwards and a lost one leads to a new autodetection.
    apply_soundcard_hacks();
    if (!settings_met || !has_renderer(chosen_renderer))
        autodetect_settings();
}

void DeviceInfo::read_devices(const tvx::XMLNode& element)
{
    // Clearing first means that a second "devices" element replaces the profiles of the first
    // instead of adding to them. Attributes that are absent keep the defaults of DeviceProfile.
    profiles.clear();
    for (const tvx::XMLNode* child : element.children_of(tvx::XMLNode::elements)) {
        DeviceProfile profile;
        profile.name = child->idstring_parameter("name", idstring());
        read_settings_int(*child, "min_voices", profile.min_voices);
        read_settings_int(*child, "max_voices", profile.max_voices);
        read_settings_bool(*child, "require_eax", profile.require_eax);
        profiles.push_back(profile);
    }
}

void DeviceInfo::read_quality_settings(const tvx::XMLNode& element)
{
    // File order is kept and matters: autodetect_settings takes the last level that fits, so
    // levels should run from the lowest to the highest voice demand.
    quality_levels.clear();
    for (const tvx::XMLNode* child : element.children_of(tvx::XMLNode::elements)) {
        QualityLevel level;
        level.name = child->idstring_parameter("name", idstring());
        read_settings_int(*child, "min_voices", level.min_voices);
        read_settings_int(*child, "max_voices", level.max_voices);
        quality_levels.push_back(level);
    }
}

void DeviceInfo::read_settings_element(const tvx::XMLNode& element)
{
    bool autodetect = false;
    read_settings_bool(element, "autodetect", autodetect);
    // With autodetect set, the other attributes of the element are ignored. Otherwise each one
    // given replaces its setting unchecked; apply_settings later verifies the renderer, and
    // device_parameters masks eax by what the renderer can do.
    if (autodetect) {
        autodetect_settings();
        return;
    }
    read_settings_bool(element, "eax", eax_enabled);
    element.read_idstring_parameter(chosen_renderer, "renderer");
    element.read_idstring_parameter(chosen_quality, "quality");
}

// Hook that supplies the sound card's texts for override matching. While it is null, matching runs
// against a default SoundCardTexts.
SoundCardTexts (*DeviceInfo::machine_sound_card)() = nullptr;

void DeviceInfo::read_device_hacks(const tvx::XMLNode& element)
{
    // Start from no restriction, so that only entries of this element count. The clamp start value
    // lies far above max_probe_voices, so min() leaves a probed count such as 128 unchanged.
    disable_custom_device = disable_custom_device_eax = false;
    disable_hardware_device = disable_hardware_device_eax = false;
    clamp_custom_voices = clamp_hardware_voices = 10000;

    const SoundCardTexts card = machine_sound_card ? machine_sound_card() : SoundCardTexts{};
    for (const tvx::XMLNode* entry : element.children_of(tvx::XMLNode::elements)) {
        // Each match attribute that is given and not empty must hold.
        auto given = [entry](const char* key, std::string& out) {
            return entry->read_string_parameter(out, key) && !out.empty();
        };
        // One buffer serves all tests, since given() refills it before each comparison. An entry
        // without any match attribute applies to every card. Several entries may match: they apply
        // in file order, and a later one overwrites only the values whose attributes it gives.
        std::string text;
        if (given("name", text) && text != card.description)
            continue;
        if (given("match_name", text) && card.description.find(text) == std::string::npos)
            continue;
        if (given("id", text) && text != card.hardware_id)
            continue;
        if (given("driver", text) && text != card.driver_name)
            continue;
        if (given("driver_version", text) && text != card.driver_version)
            continue;
        read_settings_bool(*entry, "disable_custom_device", disable_custom_device);
        read_settings_bool(*entry, "disable_custom_device_eax", disable_custom_device_eax);
        read_settings_int(*entry, "clamp_custom_voices", clamp_custom_voices);
        read_settings_bool(*entry, "disable_hardware_device", disable_hardware_device);
        read_settings_bool(*entry, "disable_hardware_device_eax", disable_hardware_device_eax);
        read_settings_int(*entry, "clamp_hardware_voices", clamp_hardware_voices);
    }
}

void DeviceInfo::apply_soundcard_hacks()
{
    std::vector<RendererInfo> kept;
    // Each record is copied, so the edits below touch only the copy that goes into the kept list.
    // Kind 0 passes through unchanged, as no override covers it.
    for (RendererInfo record : renderers) {
        if ((record.kind == 2 && disable_custom_device) || (record.kind == 1 && disable_hardware_device))
            continue;
        if (record.kind == 2) {
            if (disable_custom_device_eax)
                record.eax_version = record.eax_emulated_version = 0;
            // The clamp can only lower the count: 128 probed voices with a clamp of 64 become 64,
            // while 32 stay 32.
            record.voices = std::min(record.voices, clamp_custom_voices);
        } else if (record.kind == 1) {
            if (disable_hardware_device_eax)
                record.eax_version = record.eax_emulated_version = 0;
            record.voices = std::min(record.voices, clamp_hardware_voices);
        }
        kept.push_back(record);
    }
    renderers = std::move(kept);
}

void DeviceInfo::enumerate_renderers()
{
    renderers.clear();
    // Remembered by name because find_renderer falls back to this device when a requested one is
    // not listed.
    default_renderer = idstring(plat::sound::default_device_name());
    if (!plat::sound::device_enumeration_available()) {
        // A driver that does not list its devices is asked for the two
        // generic renderers by name; both are listed whatever the probes
        // find.
        renderers.push_back(probe_device(idstring("Generic Hardware"), 1));
        renderers.push_back(probe_device(idstring("Generic Software"), 0));
        return;
    }
    for (const std::string& name : plat::sound::device_names()) {
        RendererInfo record = probe_device(idstring(name), renderer_kind_of(name));
        // Both the mono and the stereo IMA4 format are required here; a device lacking either one
        // is left out of the list.
        if (record.valid && record.mono_ima4_format != 0 && record.stereo_ima4_format != 0)
            renderers.push_back(record);
    }
}

RendererInfo DeviceInfo::probe_device(idstring name, std::int32_t kind)
{
    RendererInfo record;
    record.name = name;
    record.kind = kind;
    const std::string& text = name.str();
    plat::sound::OutputDevice* device = plat::sound::open_device(text);
    // A device that does not open yields a record with just its name and kind set, the rest being
    // defaults.
    if (!device)
        return record;
    int major = 0, minor = 0;
    plat::sound::device_version(device, major, minor);
    record.alc_major = major;
    record.alc_minor = minor;
    plat::sound::OutputContext* context = plat::sound::create_context(device);
    if (!context) {
        plat::sound::close_device(device);
        return record;
    }
    // The format, extension and source calls below work on the current context, so the probe's
    // context must be made current first. The previous one is saved to be put back at the end.
    plat::sound::OutputContext* previous = plat::sound::current_context();
    plat::sound::make_context_current(context);
    record.mono_ima4_format = plat::sound::mono_ima4_format();
    record.stereo_ima4_format = plat::sound::stereo_ima4_format();
    static const char* const eax_names[4] = {"EAX4.0", "EAX3.0", "EAX2.0", "EAX1.0"};
    // Names run from newest to oldest and the loop stops at the first hit, so the highest version
    // wins: "EAX3.0" at index 1 gives 4 - 1 = 3. No hit leaves the version as it was.
    for (int i = 0; i < 4 && record.eax_version == 0; ++i)
        if (plat::sound::extension_present(eax_names[i]))
            record.eax_version = 4 - i;
    for (int i = 0; i < 4 && record.eax_emulated_version == 0; ++i)
        if (plat::sound::extension_present((std::string(eax_names[i]) + "Emulated").c_str()))
            record.eax_emulated_version = 4 - i;
    // Voices are counted by creating sources until the driver refuses or the limit is reached: a
    // refusal at the 33rd gives 32 voices.
    std::vector<unsigned> sources;
    while (static_cast<std::int32_t>(sources.size()) < max_probe_voices) {
        unsigned source = 0;
        if (!plat::sound::create_source(source))
            break;
        sources.push_back(source);
    }
    record.voices = static_cast<std::int32_t>(sources.size());
    // The order of the teardown matters: sources are deleted while their context is still current,
    // the context is destroyed only once it is no longer current, and the device is closed last.
    plat::sound::delete_sources(sources);
    // A device that is running keeps its context current.
    plat::sound::make_context_current(previous);
    plat::sound::destroy_context(context);
    plat::sound::close_device(device);
    return record;
}

RendererInfo DeviceInfo::find_renderer(idstring name) const
{
    // nil is answered before the list is searched; otherwise it would fall through to the default
    // renderer's record.
    if (name == nil_name()) {
        RendererInfo nil;
        nil.name = nil_name();
        return nil;
    }
    // "custom" stands for the first listed renderer of kind 2. Without one, the search goes on by
    // literal name and then to the default renderer.
    if (name == custom_renderer_name()) {
        for (const RendererInfo& record : renderers)
            if (record.kind == 2)
                return record;
    }
    for (const RendererInfo& record : renderers)
        if (record.name == name)
            return record;
    if (renderers.empty())
        return renderer_not_found_record();
    // An unlisted name gets the default renderer's record, so the name in the result can differ
    // from the one asked for. Callers that need to know whether a name exists must use
    // has_renderer.
    for (const RendererInfo& record : renderers)
        if (record.name == default_renderer)
            return record;
    return renderer_not_found_record();
}

DeviceProfile DeviceInfo::find_profile(idstring name) const
{
    for (const DeviceProfile& profile : profiles)
        if (profile.name == name)
            return profile;
    // A renderer without a profile of its own shares the one named "custom"; if that is missing
    // too, the built-in defaults apply.
    for (const DeviceProfile& profile : profiles)
        if (profile.name == custom_renderer_name())
            return profile;
    return DeviceProfile();
}

QualityLevel DeviceInfo::find_quality(idstring name) const
{
    for (const QualityLevel& level : quality_levels)
        if (level.name == name)
            return level;
    return QualityLevel();
}

bool DeviceInfo::has_renderer(idstring name) const
{
    // nil counts as present, so a settings file that chooses it is respected and does not set off
    // autodetection.
    if (name == nil_name())
        return true;
    for (const RendererInfo& record : renderers) {
        if (record.name == name)
            return true;
        if (name == custom_renderer_name() && record.kind == 2)
            return true;
    }
    return false;
}

bool DeviceInfo::qualifies(idstring name) const
{
    // Needed because find_renderer would answer an unlisted name with the default renderer's
    // record, and that record could pass the test below in its place.
    if (!has_renderer(name))
        return false;
    RendererInfo record = find_renderer(name);
    DeviceProfile profile = find_profile(name);
    return record.voices >= profile.min_voices && (record.has_eax4() || !profile.require_eax);
}

void DeviceInfo::autodetect_settings()
{
    // The system default is preferred, then Generic Hardware, each only if it qualifies. Generic
    // Software is the last resort and is taken without a check of voices or EAX.
    chosen_renderer = idstring();
    if (find_renderer(default_renderer).valid && qualifies(default_renderer))
        chosen_renderer = default_renderer;
    else if (qualifies(generic_hardware()))
        chosen_renderer = generic_hardware();
    else
        chosen_renderer = generic_software();
    // Generic Software may not be listed at all; nil then keeps later lookups from landing on the
    // default renderer.
    if (!has_renderer(chosen_renderer)) {
        chosen_renderer = nil_name();
        chosen_quality = idstring();
        eax_enabled = false;
    }
    RendererInfo record = find_renderer(chosen_renderer);
    DeviceProfile profile = find_profile(chosen_renderer);
    // The last level in file order that fits is kept. With 48 voices and levels needing 16, 32 and
    // 64, the second is chosen. If none fits, the loop leaves chosen_quality alone.
    std::int32_t voices = std::min(record.voices, profile.max_voices);
    for (const QualityLevel& level : quality_levels)
        if (level.min_voices <= voices)
            chosen_quality = level.name;
    eax_enabled = record.has_eax4();
}

DeviceParameters DeviceInfo::device_parameters() const
{
    RendererInfo record = find_renderer(chosen_renderer);
    DeviceProfile profile = find_profile(chosen_renderer);
    QualityLevel quality = find_quality(chosen_quality);
    DeviceParameters parameters;
    // Taken from the record and not from chosen_renderer, so that "custom" or an unlisted name
    // turns into the name of the device actually found.
    parameters.renderer = record.name;
    // The stricter maximum wins: a quality allowing 64 voices under a profile allowing 48 gives
    // 48.
    parameters.voices = std::min(quality.max_voices, profile.max_voices);
    parameters.eax = eax_enabled && record.has_eax4();
    parameters.mono_ima4_format = record.mono_ima4_format;
    parameters.stereo_ima4_format = record.stereo_ima4_format;
    return parameters;
}

tvx::script::ScriptVector* DeviceInfo::script_renderers()
{
    // Built anew on each call from the names as strings, so a script that changes the vector does
    // not alter the renderer list.
    auto* vector = new tvx::script::ScriptVector(true);
    for (const RendererInfo& record : renderers)
        vector->push_back(tvx::script::ScriptValue(record.name.str()));
    return vector;
}

tvx::script::ScriptVector* DeviceInfo::script_qualities()
{
    auto* vector = new tvx::script::ScriptVector(true);
    for (const QualityLevel& level : quality_levels)
        vector->push_back(tvx::script::ScriptValue(level.name.str()));
    return vector;
}

bool DeviceInfo::enabled(idstring renderer)
{
    // Looser than qualifies: the profile's EAX requirement is not looked at, and an unlisted name
    // is judged by the default renderer's record.
    RendererInfo record = find_renderer(renderer);
    return record.valid && record.voices >= find_profile(renderer).min_voices;
}

bool DeviceInfo::supports_quality(idstring renderer, idstring quality)
{
    RendererInfo record = find_renderer(renderer);
    QualityLevel level = find_quality(quality);
    // Both the profile's maximum and the probed count must reach the level's minimum. For a level
    // needing 32, a profile maximum of 64 with 24 probed voices fails.
    return record.valid && find_profile(renderer).max_voices >= level.min_voices &&
           record.voices >= level.min_voices;
}

bool DeviceInfo::supports_eax(idstring renderer)
{
    RendererInfo record = find_renderer(renderer);
    return record.valid && record.has_eax4();
}

int DeviceInfo::script_eax_version(idstring renderer)
{
    RendererInfo record = find_renderer(renderer);
    // Answers 1 or 0 for whether any version was found, not the version number: a record with
    // version 3 gives 1.
    return record.valid && record.eax_version != 0 ? 1 : 0;
}

int DeviceInfo::script_eax_emulated_version(idstring renderer)
{
    RendererInfo record = find_renderer(renderer);
    return record.valid && record.eax_emulated_version != 0 ? 1 : 0;
}

void DeviceInfo::set_settings(idstring renderer, bool eax, idstring quality)
{
    // Nothing is checked or saved to a file here. The values count from the next device_parameters
    // call, where an unlisted renderer resolves through the fallbacks of find_renderer.
    chosen_renderer = renderer;
    eax_enabled = eax;
    chosen_quality = quality;
}

// ------------------------------------------------------------ enumeration

// The names are those the renderer list uses (the basic enumeration), so
// that soundcard overrides can match them.
std::vector<std::string> playback_devices()
{
    std::vector<std::string> names = plat::sound::device_names();
    const std::string default_name = plat::sound::default_device_name();
    auto found = std::find(names.begin(), names.end(), default_name);
    // Moves the default device to the front and keeps the order of the others: A, B, C, D with
    // default C becomes C, A, B, D. A default that is not in the list leaves the order as it is.
    if (found != names.end())
        std::rotate(names.begin(), found, found + 1);
    return names;
}

SoundCardTexts default_sound_card()
{
    SoundCardTexts card;
    const std::string name = plat::sound::default_device_name();
    // Only the description and provider are filled in, so overrides can pick this card out by
    // "name" or "match_name". With no default device the texts keep their defaults.
    if (!name.empty()) {
        card.description = name;
        card.provider = "OpenAL Soft";
    }
    return card;
}

} // namespace openal
