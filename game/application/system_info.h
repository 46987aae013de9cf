#pragma once
// Facts about the machine, gathered once at start-up (script global
// "SystemInfo"): the DirectX level the render layer offers, the display
// memory, SLI, the default sound device and, on first request, a rating of
// the graphics chip against the vendor's GPU database file.
//
// The render layer provides what Direct3D 9.0c offered, so the version is
// always 9.0c here. Display memory and the adapter's PCI ids come from the
// DRM entries of the first card in sysfs when present; nothing here needs a
// display or a sound card.

#include "script/script_bound.h"
#include "sound/openal_device.h"
#include "utility/singleton.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tvx {

// What the platform reports; the defaults are read from the machine.
struct SystemProbe
{
    std::uint32_t dx_major = 9;
    std::uint32_t dx_minor = 0;
    std::string dx_letter = "c";
    // Display memory as a text ("224.0 MB"), when known.
    std::optional<std::string> display_memory_text;
    // PCI ids of the first adapter (0 when unknown).
    std::uint32_t vendor_id = 0;
    std::uint32_t device_id = 0;
    bool sli_group = false;
    // The default playback device's texts (empty when there is none).
    std::string sound_description, sound_hardware_id, sound_provider, sound_driver_name, sound_driver_version;

    // Reads the DRM entries below sysfs_root ("/sys/class/drm/card0/device").
    static SystemProbe from_machine(const std::string& sysfs_root = "/sys/class/drm/card0/device");
};

// The per-vendor GPU rating tables: 0 highend, 1 recommended, 2 minimal.
class GpuDatabase
{
  public:
    // Sections "highend", "recommended", "minimal" of the root; every entry
    // with its hexadecimal device_id and gpu_id (0 when absent) and its
    // chip_name. Unloadable files leave the tables empty.
    void load(const std::string& file_name);
    // The index of the first table that lists device_id (chip name copied
    // into chip_name), else -1 with chip_name untouched.
    int find(std::uint32_t device_id, std::uint32_t gpu_id, std::string& chip_name) const;

    std::map<std::uint32_t, std::vector<std::pair<std::uint32_t, std::string>>> tables[3];
};

class SystemInfo : public tvx::script::ScriptBound<SystemInfo>,
                   public tvx::Singleton<SystemInfo, tvx::EmptySingeltonTagStruct>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x747DBFF7;
    static constexpr const char* script_class_name = "SystemInfo";
    static constexpr const char* script_signature_name = "SystemInfo";

    // Probes the machine. forced_video_memory: the context's
    // "force_video_mem" (above 0 used as is, below 0 gives 256);
    // physical_memory_mb: the context's total physical memory.
    SystemInfo(std::int32_t forced_video_memory, std::int32_t physical_memory_mb,
               const SystemProbe& probe = SystemProbe::from_machine());
    SystemInfo(const SystemInfo&) = delete;
    SystemInfo& operator=(const SystemInfo&) = delete;
    ~SystemInfo() override = default;

    static void register_members(tvx::script::MemberTable& table);

    // The sound card texts of the system information that exists (all empty
    // when none does): the source of the sound device's soundcard overrides.
    static openal::SoundCardTexts sound_card_texts();

    // Script members.
    std::string dx_version() { return dx_version_text; }
    bool valid_dx_version() { return dx_version_number >= 0x00090003u; }
    int system_memory() { return physical_memory_mb_; }
    int script_video_memory() { return video_memory; }
    // The rating, computed on the first call (0 highend, 1 recommended, 2 minimal).
    int gpu_power();
    bool script_sli_enabled() { return sli_enabled; }
    std::string script_sound_device_description() { return sound_device_description; }
    std::string script_sound_device_hardware_id() { return sound_device_hardware_id; }
    std::string script_sound_device_provider() { return sound_device_provider; }
    std::string script_sound_device_driver_name() { return sound_device_driver_name; }
    std::string script_sound_device_driver_version() { return sound_device_driver_version; }
    // There is no diagnostics tree to list on this platform.
    void dir_dxdiag(const std::string& /*path*/) {}

    // Where the vendor databases are read from (virtual paths).
    std::string nvidia_database = "data/shaders/nvidia_db.xml";
    std::string ati_database = "data/shaders/ati_db.xml";

    std::uint32_t dx_version_number = 0;
    std::string dx_version_text;
    std::int32_t video_memory = 0;
    bool sli_enabled = false;
    std::int32_t gpu_power_value = -1;
    std::string chip_name;
    std::string sound_device_description;
    std::string sound_device_hardware_id;
    std::string sound_device_provider;
    std::string sound_device_driver_name;
    std::string sound_device_driver_version;

  private:
    void rate_gpu();

    SystemProbe probe_;
    std::int32_t physical_memory_mb_ = 0;
};

} // namespace tvx
