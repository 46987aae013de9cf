#pragma once
// A custom-variable facet made of several sources: each lookup by name is
// answered by the first member that holds the name (kind other than
// absent); the member index is cached per name. Members are not owned.

#include "scene/custom_shader_parameter_source.h"

#include <map>
#include <vector>

namespace tvx {

namespace type_ids {
inline constexpr std::uint32_t custom_sp_combiner = 0x5b95473e;
} // namespace type_ids

class CustomSPCombiner : public CustomSP
{
  public:
    bool is_a(std::uint32_t id) const override { return id == type_ids::custom_sp_combiner || CustomSP::is_a(id); }
    std::uint32_t type_id() const override { return type_ids::custom_sp_combiner; }

    // Appends a member (null is ignored).
    void add(CustomSP* member);
    // Removes the first entry of the member: the last member takes its
    // place and the cache is cleared. An unknown member changes nothing.
    void remove(CustomSP* member);
    const std::vector<CustomSP*>& members() const { return members_; }

    const std::vector<Vector3>& vector3_array(script::idstring name) const override;
    const std::vector<Matrix4>& matrix4_array(script::idstring name) const override;
    const std::vector<float>& float_array(script::idstring name) const override;
    float float_value(script::idstring name) const override;
    const Vector3& vector3_value(script::idstring name) const override;
    const Matrix4& matrix4_value(script::idstring name) const override;
    Texture* texture_value(script::idstring name) const override;
    std::uint32_t word_value(script::idstring name) const override;
    std::uint32_t variable_kind(script::idstring name) const override;

  private:
    // The member that answers the name, or null.
    CustomSP* member_for(script::idstring name) const;

    std::vector<CustomSP*> members_;
    mutable std::map<script::idstring, std::size_t> cache_;
};

} // namespace tvx
