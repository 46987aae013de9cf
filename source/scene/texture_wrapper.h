#pragma once
// The script-visible face of a texture or render target: script members
// that take a texture (a material's `set_texture`, the application's render
// target) accept any value of this class and ask it for the engine texture
// behind it.

#include "script/library.h"
#include "script/static_member_set.h"

#include <cstdint>
#include <string>

namespace tvx {

class Texture;

class TextureWrapper : public script::LibraryHelper, public script::StaticMemberSet<TextureWrapper>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x12B02212;
    static constexpr const char* script_class_name = "TextureWrapper";

    bool is_a(std::uint32_t class_id) override { return class_id == script_class_id; }
    script::ScriptInterface* cast(std::uint32_t class_id) override
    {
        return class_id == script_class_id ? this : LibraryHelper::cast(class_id);
    }
    std::string type_name() override { return "<TextureWrapper>"; }
    script::MemberTable* member_set() override { return member_table(); }
    static void register_members(script::MemberTable&) {}

    // The engine texture behind the wrapper; null when there is none.
    virtual Texture* texture() { return nullptr; }
};

} // namespace tvx
