#pragma once
// Tops: a field of small z-locked billboards scattered over the triangles
// of one model and swayed back and forth along a direction while drawn
// (reeds, grass tips, lilies). The surface is a billboard group linked
// under the model it covers.
//
// The scatter draws from the main thread's C runtime generator, seeded with
// `seed` (later users of that generator continue after the tops' draws),
// per billboard: top kind, triangle, two barycentric numbers, three sway
// phases and three sway weights. A surface without top kinds or triangles, or with a
// `num_tops` of 0, makes no billboards; `num_tops` is held to 0..65535 and
// to the billboards a group can draw.
//
// Each draw sways billboard i to base + S x direction x amplitude, where
// S = sum over k of w_k sin(t f_k speed_scale 2 pi + r_k) and t is the game
// timer's time; a surface whose model's bounding sphere lies outside the
// camera's view volume is neither swayed nor drawn.
//
// Scripts see it as the billboard group it is, with one member of its own:
// the number property "speed_scale", which speeds up or slows down the sway
// (the scatter is never repeated).
#include "render/billboard_group.h"
#include "script/static_member_set.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace tvx {

class GeneralImageParser;
class Model;
class SimpleTexture;
class XMLNode;

class TopsSurface : public BillboardGroup, public script::StaticMemberSet<TopsSurface>
{
  public:
    static void register_members(script::MemberTable& table);
    script::MemberTable* member_set() override { return StaticMemberSet<TopsSurface>::member_table(); }

    struct TopDefinition
    {
        float size = 0.0f;
        float ul[2] = {0.0f, 0.0f};
        float lr[2] = {0.0f, 0.0f};
        Vector3 direction;
        float amplitude = 0.0f;
    };
    struct SwayRecord
    {
        std::uint32_t top = 0;
        Vector3 base;
        float sin_r[3] = {0.0f, 0.0f, 0.0f};
        float cos_r[3] = {0.0f, 0.0f, 0.0f};
        float weight[3] = {0.0f, 0.0f, 0.0f};
    };

    // Linked under the model.
    explicit TopsSurface(Model& model);
    ~TopsSurface() override;
    TopsSurface(const TopsSurface&) = delete;
    TopsSurface& operator=(const TopsSurface&) = delete;

    // Reads a topssurface element and scatters.
    void parse(const XMLNode& element);
    void scatter();
    // Culls, sways and draws.
    void render(RenderDevice& device) override;
    // Sways the billboards for the time t.
    void sway(float t);

    Model& model;
    std::int32_t num_tops = 0;
    std::vector<TopDefinition> tops;
    std::vector<SwayRecord> sway_records;
    std::array<float, 3> frequencies{1.0f, 2.0f, 3.0f};
    float speed_scale = 1.0f;
    std::int32_t seed = 1234;
    // The sway's time; empty: the game timer's time.
    std::function<float()> clock;

  private:
    std::unique_ptr<GeneralImageParser> image_parser_;
    std::unique_ptr<SimpleTexture> texture_;
};

} // namespace tvx
