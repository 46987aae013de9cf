/*
 * Collects hardware facts into a SystemProbe, from which the SystemInfo constructor derives the
 * values that scripts read. Probing tolerates missing files by leaving ids at 0 and the memory
 * text unset. The graphics rating is worked out later, on the first gpu_power call, from the saved
 * probe and a GpuDatabase loaded just for that. The constructor also installs a static hook
 * through which the sound code can fetch the sound card texts.
 */
#include "application/system_info.h"

#include "sound/openal_device.h"
#include "utility/xml_document.h"

#include <cstdio>
#include <fstream>

namespace tvx {

namespace {

// The first line of a small text file, or nothing.
std::optional<std::string> read_line(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    // An empty file fails in getline and gives nothing, whereas a blank first line gives an empty
    // string.
    if (!in || !std::getline(in, line))
        return std::nullopt;
    return line;
}

std::uint32_t read_hex_file(const std::string& path)
{
    auto text = read_line(path);
    if (!text)
        return 0;
    unsigned int value = 0;
    // The %x conversion accepts an optional 0x prefix, so "0x10de" gives 0x10DE; text that is not
    // hexadecimal gives 0, the same as a missing file.
    if (std::sscanf(text->c_str(), "%x", &value) != 1)
        return 0;
    return value;
}

bool is_nvidia(std::uint32_t vendor)
{
    // SLI detection and the choice of database both use this test, so they agree on which ids
    // count.
    return vendor == 0x10DE || vendor == 0x12D2;
}

} // namespace

SystemProbe SystemProbe::from_machine(const std::string& sysfs_root)
{
    // The DirectX fields and sli_group are not probed and keep their defaults.
    SystemProbe probe;
    probe.vendor_id = read_hex_file(sysfs_root + "/vendor");
    probe.device_id = read_hex_file(sysfs_root + "/device");
    // Dedicated memory of the card in bytes (amdgpu, some others).
    if (auto bytes = read_line(sysfs_root + "/mem_info_vram_total")) {
        // The division drops any fraction: 8589934592 bytes become "8192.0 MB", a form the
        // SystemInfo constructor parses again. A count of 0 leaves the text unset.
        unsigned long long value = 0;
        if (std::sscanf(bytes->c_str(), "%llu", &value) == 1 && value > 0)
            probe.display_memory_text = std::to_string(value / (1024 * 1024)) + ".0 MB";
    }
    // The default sound playback device as OpenAL names it.
    openal::SoundCardTexts card = openal::default_sound_card();
    probe.sound_description = card.description;
    probe.sound_hardware_id = card.hardware_id;
    probe.sound_provider = card.provider;
    probe.sound_driver_name = card.driver_name;
    probe.sound_driver_version = card.driver_version;
    return probe;
}

void GpuDatabase::load(const std::string& file_name)
{
    tvx::XMLDocument document;
    try {
        if (!document.load(file_name))
            return;
    } catch (const std::exception&) {
        // A file that fails to parse is treated like one that cannot be loaded, so the rating
        // falls back instead of failing.
        return;
    }
    // The order matters: an index here is the table number and also the rating that gpu_power
    // reports.
    static const char* const section_names[3] = {"highend", "recommended", "minimal"};
    for (const tvx::XMLNode* section : document.children_of(tvx::XMLNode::elements)) {
        int index = -1;
        for (int i = 0; i < 3; ++i)
            if (section->name_text() == section_names[i])
                index = i;
        if (index < 0)
            continue;
        for (const tvx::XMLNode* entry : section->children_of(tvx::XMLNode::elements)) {
            // Every entry is listed; one without a device id (or gpu id)
            // keeps the id 0.
            std::uint32_t device_id = 0;
            entry->read_hex_parameter(device_id, "device_id");
            std::uint32_t gpu_id = 0;
            entry->read_hex_parameter(gpu_id, "gpu_id");
            std::string name;
            entry->read_string_parameter(name, "chip_name");
            // Entries that share a device id are kept in file order, which find relies on for its
            // fallback name. Nothing is cleared first, so a second load adds to the tables.
            tables[index][device_id].emplace_back(gpu_id, name);
        }
    }
}

int GpuDatabase::find(std::uint32_t device_id, std::uint32_t gpu_id, std::string& chip_name) const
{
    // Tables are searched from 0 upwards, so a device listed under both "highend" and "minimal"
    // rates 0.
    for (int i = 0; i < 3; ++i) {
        auto found = tables[i].find(device_id);
        if (found == tables[i].end() || found->second.empty())
            continue;
        // The first entry's name is the fallback, replaced when an entry has the exact gpu_id. The
        // gpu_id affects only the name, not the returned level.
        chip_name = found->second.front().second;
        for (const auto& entry : found->second) {
            if (entry.first == gpu_id) {
                chip_name = entry.second;
                break;
            }
        }
        return i;
    }
    return -1;
}

openal::SoundCardTexts SystemInfo::sound_card_texts()
{
    openal::SoundCardTexts card;
    // The hook can be called when no SystemInfo exists, so existence is checked before instance is
    // used.
    if (exists()) {
        SystemInfo* info = instance();
        card.description = info->sound_device_description;
        card.hardware_id = info->sound_device_hardware_id;
        card.provider = info->sound_device_provider;
        card.driver_name = info->sound_device_driver_name;
        card.driver_version = info->sound_device_driver_version;
    }
    return card;
}

SystemInfo::SystemInfo(std::int32_t forced_video_memory, std::int32_t physical_memory_mb,
                       const SystemProbe& probe)
    : probe_(probe), physical_memory_mb_(physical_memory_mb)
{
    // DirectX version: major << 16, minor << 8, letter's place in the alphabet.
    char letter = 0;
    // Only the first character counts, and a capital is folded to lower case.
    if (!probe.dx_letter.empty()) {
        letter = probe.dx_letter[0];
        if (letter >= 'A' && letter <= 'Z')
            letter = static_cast<char>(letter - 'A' + 'a');
    }
    // For 9.0c, (9 << 8) + 0 is 0x900, shifted to 0x90000, and the letter adds 3 to give 0x90003,
    // the minimum valid_dx_version accepts.
    dx_version_number = ((probe.dx_major << 8) + probe.dx_minor) << 8;
    if (letter >= 'a' && letter <= 'z')
        dx_version_number += static_cast<std::uint32_t>(letter - 'a' + 1);
    dx_version_text = std::to_string(probe.dx_major) + "." + std::to_string(probe.dx_minor);
    // A character outside the alphabet still shows in the text, though it adds nothing to the
    // number.
    if (letter != 0)
        dx_version_text += letter;

    // Display memory.
    video_memory = forced_video_memory > 0 ? forced_video_memory : 256;
    // Only a forced value of exactly 0 lets the probed size replace the default; a negative one
    // keeps 256.
    if (forced_video_memory == 0 && probe.display_memory_text) {
        int megabytes = 0;
        if (std::sscanf(probe.display_memory_text->c_str(), "%d.", &megabytes) == 1) {
            std::int32_t rounded = 1;
            // Rounds up to a power of two: 224 becomes 256 and 8192 stays 8192. The limit of 1 <<
            // 30 keeps the shift from overflowing.
            while (rounded < megabytes && rounded < (1 << 30))
                rounded <<= 1;
            video_memory = rounded;
        }
    }
    sli_enabled = is_nvidia(probe.vendor_id) && probe.sli_group;

    sound_device_description = probe.sound_description;
    sound_device_hardware_id = probe.sound_hardware_id;
    sound_device_provider = probe.sound_provider;
    sound_device_driver_name = probe.sound_driver_name;
    sound_device_driver_version = probe.sound_driver_version;
    // This pointer can outlive the object, which is why it refers to a static function that copes
    // with a missing instance.
    openal::DeviceInfo::machine_sound_card = &SystemInfo::sound_card_texts;
}

void SystemInfo::register_members(tvx::script::MemberTable& table)
{
    using tvx::script::add_member;
    // Several script names map to members prefixed script_ because the plain names belong to the
    // data fields.
    add_member(table, "dx_version", &SystemInfo::dx_version);
    add_member(table, "valid_dx_version", &SystemInfo::valid_dx_version);
    add_member(table, "system_memory", &SystemInfo::system_memory);
    add_member(table, "video_memory", &SystemInfo::script_video_memory);
    add_member(table, "gpu_power", &SystemInfo::gpu_power);
    add_member(table, "sli_enabled", &SystemInfo::script_sli_enabled);
    add_member(table, "sound_device_description", &SystemInfo::script_sound_device_description);
    add_member(table, "sound_device_hardware_id", &SystemInfo::script_sound_device_hardware_id);
    add_member(table, "sound_device_provider", &SystemInfo::script_sound_device_provider);
    add_member(table, "sound_device_driver_name", &SystemInfo::script_sound_device_driver_name);
    add_member(table, "sound_device_driver_version", &SystemInfo::script_sound_device_driver_version);
    add_member(table, "dir_dxdiag", &SystemInfo::dir_dxdiag);
}

int SystemInfo::gpu_power()
{
    // -1 means not rated yet. The database paths must therefore be set before the first call,
    // since later changes have no effect on the stored rating.
    if (gpu_power_value == -1)
        rate_gpu();
    return gpu_power_value;
}

void SystemInfo::rate_gpu()
{
    // Unlisted chips and other vendors rate as highend.
    gpu_power_value = 0;
    GpuDatabase database;
    if (is_nvidia(probe_.vendor_id))
        database.load(nvidia_database);
    else if (probe_.vendor_id == 0x1002)
        database.load(ati_database);
    else
        return;
    // The gpu id is passed as 0, so an entry without a gpu id supplies the name if there is one,
    // else the first entry for the device does.
    int level = database.find(probe_.device_id, 0, chip_name);
    if (level >= 0)
        gpu_power_value = level;
}

} // namespace tvx
