#pragma once
// The script wrapper of a texture or render target (made by the application's
// create_texture). The render pass asks it for the render target it stands
// for. Wrappers that hold real targets derive from it.

#include "script/library.h"
#include "script/static_member_set.h"

#include <cstdint>
#include <string>

namespace tvx {
class Texture;
}

class ScriptableTextureBase : public tvx::script::LibraryHelper,
                              public tvx::script::StaticMemberSet<ScriptableTextureBase>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x2b7c41d0;
    static constexpr const char* script_class_name = "ScriptableTextureBase";

    bool is_a(std::uint32_t class_id) override { return class_id == script_class_id; }
    tvx::script::ScriptInterface* cast(std::uint32_t class_id) override
    {
        return class_id == script_class_id ? this : LibraryHelper::cast(class_id);
    }
    std::string type_name() override { return "<ScriptableTextureBase>"; }
    tvx::script::MemberTable* member_set() override { return member_table(); }
    static void register_members(tvx::script::MemberTable&) {}

    // The render target this wrapper stands for; null when it has none.
    virtual tvx::Texture* render_target() { return target; }

    tvx::Texture* target = nullptr;
};
