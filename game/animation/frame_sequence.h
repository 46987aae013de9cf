#pragma once
// Texture animation of decals. A decal type's `uv_animation` element lists
// frames, each a texture transform (offset, rotation, size) and a colour with
// alpha; a frame inherits what it does not give from the one before and may
// ask for in-between frames (`skip`). The definition keeps the frames as
// texture matrices and packed colours; every decal of the type gets its own
// FrameSequence cursor, stepped once per decal update.

#include "utility/math/matrix4.h"
#include "utility/math/vector2.h"
#include "utility/math/vector3.h"

#include <cstdint>
#include <deque>
#include <vector>

namespace tvx {

class XMLNode;

class FrameSequenceDefinition
{
  public:
    struct Key
    {
        Vector2 offset{0.5f, 0.5f};
        Vector2 size{1.0f, 1.0f};
        float rotation = 0.0f;
        Vector3 color{1.0f, 1.0f, 1.0f};
        float alpha = 1.0f;
    };
    struct Frame
    {
        Matrix4 matrix;
        std::uint32_t color = 0xffffffffu;
    };

    // In-between frames asked for by one frame element beyond this are not
    // made (the element then gives this many).
    static constexpr std::int32_t max_skip = 1024;

    // Reads a `uv_animation` element; colour and alpha are the decal type's,
    // in [0, 1].
    void load(const XMLNode& element, const Vector3& color, float alpha);
    // Appends the key or keys of one frame element to the queue (never empty).
    static void read_key(const XMLNode& element, std::deque<Key>& keys);
    static void make_frame(const Key& key, Frame& frame);

    std::vector<Frame> frames;
    bool repeat = false;
};

class FrameSequence
{
  public:
    explicit FrameSequence(const FrameSequenceDefinition* definition) : definition_(definition) {}
    // One step: the first after creation shows frame 0.
    void advance();

    const FrameSequenceDefinition* definition_;
    bool restart = true;
    std::int32_t index = 0;
    Matrix4 matrix;
    std::uint32_t color = 0xffffffffu;
};

} // namespace tvx
