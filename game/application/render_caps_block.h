#pragma once
// Statistics blocks as the records render-method requirements are tested
// against: the render-capability block of the running game (the script
// global "RenderCaps", made from the content's "render_caps" template),
// which the render device probes into and reads through a view, and the
// render settings block, whose values the settings record follows.

#include "render/render_settings.h"

namespace tvx {

class StatsBlock;

// A block's boolean, number and string values as requirement values: reads
// and writes go to the block itself, so what the device writes scripts
// read, and what scripts write the requirements see. The block outlives
// the view.
class StatsBlockRequirements : public RequirementValues
{
  public:
    explicit StatsBlockRequirements(StatsBlock& block) : block_(block) {}
    std::optional<bool> boolean(const std::string& name) const override;
    std::optional<double> number(const std::string& name) const override;
    std::optional<std::string> text(const std::string& name) const override;
    bool set_boolean(const std::string& name, bool value) override;
    bool set_number(const std::string& name, double value) override;

  private:
    // The index of the block's value of that name and kind, or -1.
    std::int32_t find(const std::string& name, std::int32_t kind) const;

    StatsBlock& block_;
};

// The block's values into a record kept from an earlier call: entries are
// added or updated, never removed, so addresses of its values handed out
// stay valid (a block's values are never removed or change their kind).
void update_requirement_record(const StatsBlock& block, RequirementRecord& record);

} // namespace tvx
