#pragma once
// The one-rectangle workspace objects: a bitmap (textured, or plain without
// a texture, with free texture coordinates per corner), a plain coloured
// rectangle and a video rectangle showing the current frame of a video
// texture. Each writes six vertices (two triangles) through a versioned
// producer whose version changes with the object's geometry, so that the
// device and the atom batcher keep the vertices while nothing changes.

#include "render/workspace_object.h"

namespace tvx {

class VideoTexture;

class WorkspaceBitmap : public WorkspaceObject
{
  public:
    class Producer : public GeometryProducer
    {
      public:
        explicit Producer(WorkspaceBitmap* owner) : owner(owner) {}
        std::uint32_t usage() const override { return producer_usage::versioned_data; }
        void description(ChannelList& channels, std::uint32_t& vertex_count) const override;
        void produce(std::uint8_t* destination, std::uint32_t first, std::uint32_t count) override;
        WorkspaceBitmap* owner;
    };

    explicit WorkspaceBitmap(const Vector2& size);

    void render(RenderDevice& device) override;
    void set_render_template(script::idstring name) override;
    void geometry_changed() override { ++producer.version; }
    Texture* texture(std::uint32_t slot) override { return slot == 0 ? texture_ : nullptr; }

    // Texture corners (u, v), (u + w, v), (u, v + h), (u + w, v + h).
    void set_uv_rect(float u, float v, float w, float h);
    void set_uv_corners(const Vector2& c0, const Vector2& c1, const Vector2& c2, const Vector2& c3);
    // The texture (null: a plain rectangle); the owner then calls
    // update_render_template.
    void set_texture(Texture* texture) { texture_ = texture; }
    // "Diffuse" (with `diffuse`) or "Sprite" with a texture, "Gouraud"
    // without; only the atom's record changes.
    void update_render_template();
    // The six vertices the producer writes.
    void fill(WorkspaceTexturedVertex (&out)[6]) const;

    Producer producer{this};
    RenderAtom atom;
    bool diffuse = false;
    Vector2 texture_corners[4] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};

  private:
    Texture* texture_ = nullptr;
};

class WorkspaceRect : public WorkspaceObject
{
  public:
    class Producer : public GeometryProducer
    {
      public:
        explicit Producer(WorkspaceRect* owner) : owner(owner) {}
        std::uint32_t usage() const override { return producer_usage::versioned_data; }
        void description(ChannelList& channels, std::uint32_t& vertex_count) const override;
        void produce(std::uint8_t* destination, std::uint32_t first, std::uint32_t count) override;
        WorkspaceRect* owner;
    };

    WorkspaceRect(const Vector2& size, const Color& colour);

    void render(RenderDevice& device) override;
    void set_render_template(script::idstring name) override;
    void geometry_changed() override { ++producer.version; }

    Producer producer{this};
    RenderAtom atom;
};

class WorkspaceVideo : public WorkspaceObject
{
  public:
    class Producer : public GeometryProducer
    {
      public:
        explicit Producer(WorkspaceVideo* owner) : owner(owner) {}
        std::uint32_t usage() const override { return producer_usage::versioned_data; }
        void description(ChannelList& channels, std::uint32_t& vertex_count) const override;
        void produce(std::uint8_t* destination, std::uint32_t first, std::uint32_t count) override;
        WorkspaceVideo* owner;
    };

    // The frame size is the size of the video picture in pixels.
    WorkspaceVideo(const Vector2& size, float frame_width, float frame_height);

    void render(RenderDevice& device) override;
    void set_render_template(script::idstring name) override;
    void geometry_changed() override { ++producer.version; }
    Texture* texture(std::uint32_t slot) override;

    // The video (null: none); the owner then calls update_render_template.
    void set_video(VideoTexture* video) { video_ = video; }
    // "Sprite" with a video, else "Gouraud".
    void update_render_template();
    // The picture's part of the video texture: (0, 0) to ((frame width -
    // 0.5) / W, (frame height - 0.5) / H); without a video, or with a video
    // of no size, the whole texture.
    void fill(WorkspaceTexturedVertex (&out)[6]) const;

    Producer producer{this};
    RenderAtom atom;
    float frame_width = 0.0f;
    float frame_height = 0.0f;

  private:
    VideoTexture* video_ = nullptr;
};

} // namespace tvx
