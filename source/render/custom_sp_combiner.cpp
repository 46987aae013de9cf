/*
 * Answers each by-name lookup by handing it to one chosen member, so several sources read as a
 * single one. The typed getters and variable_kind go through member_for, which searches members in
 * list order and remembers the index it found. That index is only good while the list keeps its
 * positions, which ties remove to the cache.
 */
#include "render/custom_sp_combiner.h"

#include <algorithm>

namespace tvx {

void CustomSPCombiner::add(CustomSP* member)
{
    // Keeping null out here lets member_for call through every entry unchecked. The cache can
    // stay: an appended member comes last and cannot displace an earlier match.
    if (member != nullptr)
        members_.push_back(member);
}

void CustomSPCombiner::remove(CustomSP* member)
{
    auto found = std::find(members_.begin(), members_.end(), member);
    if (found == members_.end())
        return;
    *found = members_.back();
    // Removing A from [A, B, C] leaves [C, B], so C now answers before B for names both hold.
    // Cached indices may point at the wrong member after this, hence the clear.
    members_.pop_back();
    cache_.clear();
}

CustomSP* CustomSPCombiner::member_for(script::idstring name) const
{
    auto cached = cache_.find(name);
    if (cached != cache_.end() && cached->second < members_.size())
        return members_[cached->second];
    for (std::size_t i = 0; i < members_.size(); ++i)
        if (members_[i]->variable_kind(name) != kind_absent) {
            // Only hits are stored. A name no member holds is searched again each time, so a
            // member added later can still answer it.
            cache_[name] = i;
            return members_[i];
        }
    return nullptr;
}

const std::vector<Vector3>& CustomSPCombiner::vector3_array(script::idstring name) const
{
    CustomSP* m = member_for(name);
    // The qualified base call bypasses virtual dispatch; an unqualified one would re-enter this
    // override without end.
    return m != nullptr ? m->vector3_array(name) : CustomSP::vector3_array(name);
}

const std::vector<Matrix4>& CustomSPCombiner::matrix4_array(script::idstring name) const
{
    CustomSP* m = member_for(name);
    return m != nullptr ? m->matrix4_array(name) : CustomSP::matrix4_array(name);
}

const std::vector<float>& CustomSPCombiner::float_array(script::idstring name) const
{
    CustomSP* m = member_for(name);
    return m != nullptr ? m->float_array(name) : CustomSP::float_array(name);
}

float CustomSPCombiner::float_value(script::idstring name) const
{
    CustomSP* m = member_for(name);
    return m != nullptr ? m->float_value(name) : CustomSP::float_value(name);
}

const Vector3& CustomSPCombiner::vector3_value(script::idstring name) const
{
    CustomSP* m = member_for(name);
    return m != nullptr ? m->vector3_value(name) : CustomSP::vector3_value(name);
}

const Matrix4& CustomSPCombiner::matrix4_value(script::idstring name) const
{
    CustomSP* m = member_for(name);
    return m != nullptr ? m->matrix4_value(name) : CustomSP::matrix4_value(name);
}

Texture* CustomSPCombiner::texture_value(script::idstring name) const
{
    CustomSP* m = member_for(name);
    return m != nullptr ? m->texture_value(name) : CustomSP::texture_value(name);
}

std::uint32_t CustomSPCombiner::word_value(script::idstring name) const
{
    CustomSP* m = member_for(name);
    return m != nullptr ? m->word_value(name) : CustomSP::word_value(name);
}

std::uint32_t CustomSPCombiner::variable_kind(script::idstring name) const
{
    CustomSP* m = member_for(name);
    // Reporting absent lets a combiner nested in another be passed over when none of its members
    // holds the name.
    return m != nullptr ? m->variable_kind(name) : std::uint32_t(kind_absent);
}

} // namespace tvx
